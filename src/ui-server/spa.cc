#include "ui-server/spa.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "args/getters.h"
#include "base/text.h"
#include "http/cookie.h"
#include "http/fileserve.h"
#include "http/mime.h"
#include "http/url.h"

namespace uiserver {

namespace {

struct encodingRow {
  std::string_view token;
  std::string_view suffix;
};
constexpr encodingRow kBrotli{"br", ".br"};
constexpr encodingRow kGzip{"gzip", ".gz"};

// The extension of the last element of a file name, from its last dot; ""
// when it has none.
std::string_view extension(std::string_view name) {
  for (size_t i = name.size(); i > 0; i--) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

// The text of a failed stat as the system's other components word it:
// "stat <name>: not a directory".
std::string statErrorText(const std::string& name, int err) {
  char buf[256];
  std::string msg = strerror_r(err, buf, sizeof buf);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' &&
      !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z')) {
    msg[0] = static_cast<char>(msg[0] + 32);
  }
  return fmt::format("stat {}: {}", name, msg);
}

std::string formatCacheControl(base::Duration cache) {
  if (cache.count() <= 0) return "no-store";
  // {:.0f} rounds halves to even, as the configured duration's seconds must be.
  double seconds = std::chrono::duration<double>(cache).count();
  return fmt::format("public, max-age={:.0f}", seconds);
}

std::string formatTimeoutCookie(base::Duration compileTimeout, bool secure) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(compileTimeout + std::chrono::seconds(10));
  http::Cookie c;
  c.name = "zk-api-timeout";
  c.value = std::to_string(ms.count());
  c.path = "/";
  c.maxAge = 3600;
  c.secure = secure;
  c.sameSite = http::SameSite::Strict;
  return http::setCookieLine(c);
}

// The two header values depend only on options that seldom change, but are
// asked for on every request: each thread keeps the last value it built and
// the option values it was built from.
template <class Key>
struct lastBuilt {
  bool valid = false;
  Key key{};
  std::string value;

  template <class Build>
  const std::string& get(const Key& k, Build build) {
    if (!valid || !(key == k)) {
      value = build();
      key = k;
      valid = true;
    }
    return value;
  }
};

const std::string& cacheControl() {
  thread_local lastBuilt<base::Duration> last;
  base::Duration cache = args::GetCache();
  return last.get(cache, [&] { return formatCacheControl(cache); });
}

const std::string& timeoutCookie() {
  thread_local lastBuilt<std::pair<base::Duration, bool>> last;
  std::pair key{args::GetCompileTimeout(), args::GetSecureCookies()};
  return last.get(key, [&] { return formatTimeoutCookie(key.first, key.second); });
}

class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A path with a NUL byte cannot name a file; the kernel would see a shorter one.
int statFollow(const std::string& name, struct stat* st) {
  if (name.find('\0') != std::string::npos) return EINVAL;
  if (::stat(name.c_str(), st) != 0) return errno;
  return 0;
}

}  // namespace

encodingChoice negotiateEncoding(std::string_view acceptEncoding) {
  encodingChoice chosen;
  for (std::string_view piece : base::split(acceptEncoding, ',')) {
    piece = base::trimSpace(piece);
    if (base::iequals(piece, kBrotli.token)) return {kBrotli.token, kBrotli.suffix};
    if (base::iequals(piece, kGzip.token)) chosen = {kGzip.token, kGzip.suffix};
  }
  return chosen;
}

std::string apiTimeoutCookie() { return timeoutCookie(); }

spaHandler::spaHandler(std::string staticPath, std::string indexFile)
    // An empty directory name must not mean the file system's root.
    : staticPath_(staticPath.empty() ? std::string(".") : std::move(staticPath)),
      indexPath_(http::cleanPath(staticPath_ + "/" + indexFile)) {}

boost::asio::awaitable<void> spaHandler::serve(http::ResponseWriter& w, http::Request& r) {
  http::Headers& h = w.header();
  // Rooted first, so that cleaning can never climb above the static directory.
  std::string clean = http::cleanPath("/" + r.path);
  std::string name = http::cleanPath(staticPath_ + clean);

  h.add("Set-Cookie", timeoutCookie());

  struct stat st {};
  int err = statFollow(name, &st);
  if (err == ENOENT || (err == 0 && S_ISDIR(st.st_mode))) {
    h.set("Cache-Control", "no-store");
    co_await http::serveFile(w, r, indexPath_);
    co_return;
  }
  if (err != 0) {
    h.set("Cache-Control", "no-store");
    co_await http::plainError(w, 500, statErrorText(name, err));
    co_return;
  }

  h.set("Cache-Control", cacheControl());

  if (args::GetCompress()) {
    encodingChoice enc = negotiateEncoding(r.headers.value("Accept-Encoding"));
    if (!enc.token.empty()) {
      std::string variant = name + std::string(enc.suffix);
      // Opened at once rather than looked up first: one system call less on
      // the path that serves most bytes. Non-blocking, so that a FIFO of that
      // name cannot hold this thread.
      fdCloser fd(::open(variant.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
      struct stat vst {};
      // Only a regular file can stand for the asset: a directory of that name
      // would otherwise be sent as if it were the compressed bytes. A variant
      // that cannot be opened is no error: the plain file is served.
      if (fd.get() >= 0 && ::fstat(fd.get(), &vst) == 0 && S_ISREG(vst.st_mode)) {
        h.set("Content-Type", http::typeByExtension(extension(name)));
        h.set("Content-Encoding", enc.token);
        h.add("Vary", "Accept-Encoding");
        // The file service leaves the length to us once an encoding is set.
        if (!r.headers.has("Range")) h.set("Content-Length", std::to_string(vst.st_size));
        if (r.path.ends_with("/index.html")) {
          // The file service's redirect (which drops the length and encoding).
          co_await http::serveFile(w, r, variant);
        } else {
          http::FileInfo info;
          info.fd = fd.get();
          info.name = variant;
          info.modTime = static_cast<int64_t>(vst.st_mtim.tv_sec);
          info.size = static_cast<uint64_t>(vst.st_size);
          co_await http::serveContent(w, r, info);
        }
        co_return;
      }
    }
  }
  co_await http::serveFile(w, r, name);
}

}  // namespace uiserver
