/*
 * Serves one regular file over HTTP with conditional requests and byte ranges. serveFile opens and
 * checks the file, then serveContent sets Last-Modified and runs checkPreconditions, which may
 * answer 304 or 412 on its own and otherwise yields the Range header to honour. serveContent then
 * picks a Content-Type from an existing header, the file extension or sniffed bytes, and turns
 * parseRange's result into a 200, a single-part 206, a multipart/byteranges 206 or a 416. The
 * precondition checks read the response's own Etag header, so any Etag must already be set on w
 * when serveContent runs. Error answers go through fileError, which strips the file's headers
 * first.
 */
#include "http/fileserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include "base/text.h"
#include "http/date.h"
#include "http/mime.h"
#include "http/sniff.h"

namespace http {

namespace {

// None means the header is absent or does not apply; True and False say whether the condition
// holds.
enum class Cond { None, True, False };

// Owns a descriptor and closes it when the scope ends; copying is deleted so that only one owner
// can close it.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Scans one entity tag at the start of s (weak or strong); returns it and the
// rest, or an empty tag when s does not start with one.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  // A tag may start with "W/". A byte outside the accepted set, or a missing closing quote, gives
  // an empty tag. Example: W/"a", "b" yields W/"a" and the rest , "b".
  s = trimOws(s);
  size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  // With "W/" alone, s.size() - start is 0, and the check refuses before s[start] is read.
  if (s.size() - start < 2 || s[start] != '"') return {{}, {}};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {{}, {}};
  }
  return {{}, {}};
}

// Both tags must be byte-identical and strong: a tag starting with "W/" never starts with a quote,
// so weak tags never match strongly.
bool etagStrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

// Weakness is ignored on both sides, so W/"x" and "x" match.
bool etagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return !a.empty() && a == b;
}

// Whether the entity-tag list of an If-Match or If-None-Match header names
// "*" or a tag that `match` finds equal to `etag`.
template <class Match>
bool etagListNames(std::string_view buf, std::string_view etag, Match match) {
  // Commas and whitespace between tags are skipped, and "*" matches wherever an item starts with
  // it. A malformed item ends the scan with no match rather than being skipped.
  for (;;) {
    buf = trimOws(buf);
    if (buf.empty()) return false;
    if (buf.front() == ',') {
      buf.remove_prefix(1);
      continue;
    }
    if (buf.front() == '*') return true;
    auto [tag, rest] = scanETag(buf);
    if (tag.empty()) return false;
    if (match(tag, etag)) return true;
    buf = rest;
  }
}

Cond checkIfMatch(ResponseWriter& w, const Request& r) {
  auto im = r.headers.get("If-Match");
  if (!im) return Cond::None;
  // The tag compared against is the response's Etag header; when that is empty, only "*" can
  // match.
  return etagListNames(*im, w.header().value("Etag"), etagStrongMatch) ? Cond::True : Cond::False;
}

Cond checkIfNoneMatch(ResponseWriter& w, const Request& r) {
  auto inm = r.headers.get("If-None-Match");
  if (!inm) return Cond::None;
  // A match means the client already has this version, so the condition is False.
  return etagListNames(*inm, w.header().value("Etag"), etagWeakMatch) ? Cond::False : Cond::True;
}

Cond checkIfUnmodifiedSince(const Request& r, int64_t modTime) {
  auto ius = r.headers.get("If-Unmodified-Since");
  // modTime 0 stands for an unknown time, and then this header is ignored, as is a date that does
  // not parse.
  if (!ius || ius->empty() || modTime == 0) return Cond::None;
  auto t = parseHttpDate(*ius);
  if (!t) return Cond::None;
  // True when the file has not changed since the given date; equal times count as unchanged.
  return modTime <= *t ? Cond::True : Cond::False;
}

Cond checkIfModifiedSince(const Request& r, int64_t modTime) {
  // Only GET and HEAD can get a 304 from this header.
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  auto ims = r.headers.get("If-Modified-Since");
  if (!ims || ims->empty() || modTime == 0) return Cond::None;
  auto t = parseHttpDate(*ims);
  if (!t) return Cond::None;
  return modTime <= *t ? Cond::False : Cond::True;
}

Cond checkIfRange(ResponseWriter& w, const Request& r, int64_t modTime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  auto ir = r.headers.get("If-Range");
  if (!ir || ir->empty()) return Cond::None;
  auto [tag, rest] = scanETag(*ir);
  // An entity tag in If-Range must match strongly.
  if (!tag.empty()) return etagStrongMatch(tag, w.header().value("Etag")) ? Cond::True : Cond::False;
  // Otherwise a date, which must name the file's time exactly.
  if (modTime == 0) return Cond::False;
  auto t = parseHttpDate(*ir);
  // A date must equal the modification time to the second. A date that does not parse counts as a
  // mismatch, so the whole file is sent.
  return t && *t == modTime ? Cond::True : Cond::False;
}

void writeNotModified(ResponseWriter& w) {
  Headers& h = w.header();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  // Last-Modified is dropped only when an Etag identifies the version.
  if (!h.value("Etag").empty()) h.del("Last-Modified");
  w.writeHeader(304);
}

// Evaluates the conditional headers in the order HTTP prescribes. Returns
// true when the answer is already given; otherwise *range is the Range header
// to honour ("" for none).
bool checkPreconditions(ResponseWriter& w, const Request& r, int64_t modTime, std::string_view* range) {
  // If-Unmodified-Since is consulted only when If-Match is absent.
  Cond ch = checkIfMatch(w, r);
  if (ch == Cond::None) ch = checkIfUnmodifiedSince(r, modTime);
  if (ch == Cond::False) {
    // The body is empty: a length set for the file would contradict it.
    w.header().del("Content-Length");
    w.writeHeader(412);
    return true;
  }
  // When If-None-Match is present it decides on its own; If-Modified-Since is looked at only when
  // it is absent.
  switch (checkIfNoneMatch(w, r)) {
    case Cond::False:
      if (r.method == "GET" || r.method == "HEAD") {
        writeNotModified(w);
      } else {
        w.header().del("Content-Length");
        w.writeHeader(412);
      }
      return true;
    case Cond::None:
      if (checkIfModifiedSince(r, modTime) == Cond::False) {
        writeNotModified(w);
        return true;
      }
      break;
    case Cond::True:
      break;
  }
  *range = r.headers.value("Range");
  // A failed If-Range clears the range, so the full file is sent with 200 rather than an error.
  if (!range->empty() && checkIfRange(w, r, modTime) == Cond::False) *range = {};
  return false;
}

bool parseUint(std::string_view s, uint64_t* out) {
  // Up to 19 digits always fits in uint64_t, so the loop needs no overflow check; a sign, a space
  // or an empty string fails.
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

// The end is inclusive: start 0 and length 500 in a 1000-byte file give "bytes 0-499/1000". Every
// range parseRange returns has a length of at least 1.
std::string contentRange(const ByteRange& r, uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

// Produces 30 random bytes as 60 lowercase hex digits; the generator is seeded once per thread.
std::string newBoundary() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string b;
  b.reserve(60);
  for (int i = 0; i < 30; ++i) {
    auto v = static_cast<unsigned>(rng() & 0xff);
    b += kHexDigits[v >> 4];
    b += kHexDigits[v & 15];
  }
  return b;
}

// Only the last path segment counts, and the dot is kept: "x/y.tar.gz" gives ".gz" and "a.b/c"
// gives "".
std::string_view extensionOf(std::string_view name) {
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

}  // namespace

// Empty text yields Ok with no ranges, which serveContent treats as the whole file. Ranges that
// miss the file are skipped, and NoOverlap is returned only when every range missed. Examples for
// a 1000-byte file: "bytes=-200" gives start 800, length 200; "bytes=900-" gives 900, 100;
// "bytes=0-1999" is clamped to 0, 1000; "bytes=1000-" misses; "bytes=5-3" is Invalid.
RangeResult parseRange(std::string_view header, uint64_t size, std::vector<ByteRange>& out) {
  out.clear();
  if (header.empty()) return RangeResult::Ok;
  if (!header.starts_with("bytes=")) return RangeResult::Invalid;
  bool noOverlap = false;
  for (std::string_view ra : base::split(header.substr(6), ',')) {
    ra = trimOws(ra);
    if (ra.empty()) continue;
    auto dash = ra.find('-');
    // A range without a dash, or with a number that does not parse, makes the whole header
    // Invalid, even after good ranges.
    if (dash == std::string_view::npos) return RangeResult::Invalid;
    std::string_view first = trimOws(ra.substr(0, dash));
    std::string_view last = trimOws(ra.substr(dash + 1));
    ByteRange r;
    if (first.empty()) {
      // A suffix: the last n bytes.
      uint64_t n = 0;
      if (!parseUint(last, &n)) return RangeResult::Invalid;
      if (n == 0) {
        // The last zero bytes: nothing to send.
        noOverlap = true;
        continue;
      }
      // A suffix longer than the file means the whole file.
      n = std::min(n, size);
      r.start = size - n;
      r.length = n;
    } else {
      uint64_t start = 0;
      if (!parseUint(first, &start)) return RangeResult::Invalid;
      if (start >= size) {
        noOverlap = true;
        continue;
      }
      r.start = start;
      if (last.empty()) {
        r.length = size - start;
      } else {
        uint64_t end = 0;
        if (!parseUint(last, &end) || start > end) return RangeResult::Invalid;
        end = std::min(end, size - 1);
        r.length = end - start + 1;
      }
    }
    // Reached when a suffix range meets an empty file, where n is clamped to 0.
    if (r.length == 0) {
      noOverlap = true;
      continue;
    }
    out.push_back(r);
  }
  if (noOverlap && out.empty()) return RangeResult::NoOverlap;
  return RangeResult::Ok;
}

// Validators and an encoding set for the file would describe a body the error does not have, so
// they are removed before plainError runs.
asio::awaitable<void> fileError(ResponseWriter& w, int status, std::string_view text) {
  Headers& h = w.header();
  h.del("Cache-Control");
  h.del("Content-Encoding");
  h.del("Etag");
  h.del("Last-Modified");
  co_await plainError(w, status, text);
}

asio::awaitable<void> serveContent(ResponseWriter& w, const Request& r, const FileInfo& f) {
  Headers& h = w.header();
  // Last-Modified is set before the preconditions run, so a 304 can carry it.
  if (f.modTime != 0) h.set("Last-Modified", formatHttpDate(f.modTime));
  std::string_view rangeHeader;
  if (checkPreconditions(w, r, f.modTime, &rangeHeader)) co_return;

  std::string ctype;
  // A Content-Type already on the response wins; otherwise the extension decides, and only an
  // unknown extension leads to reading the file.
  if (auto given = h.get("Content-Type")) {
    ctype = std::string(*given);
  } else {
    ctype = std::string(typeByExtension(extensionOf(f.name)));
    if (ctype.empty()) {
      char buf[kSniffLen];
      // pread at offset 0 leaves the descriptor's position alone. A short or empty read is sniffed
      // as it is, and only a read error fails the request.
      ssize_t n = ::pread(f.fd, buf, sizeof buf, 0);
      if (n < 0) {
        co_await fileError(w, 500, "500 Internal Server Error");
        co_return;
      }
      ctype = std::string(sniffContentType(std::string_view(buf, static_cast<size_t>(n))));
    }
    h.set("Content-Type", ctype);
  }

  const uint64_t size = f.size;
  uint64_t sendSize = size;
  int status = 200;
  std::vector<ByteRange> ranges;
  switch (parseRange(rangeHeader, size, ranges)) {
    case RangeResult::Ok:
      break;
    case RangeResult::NoOverlap:
      if (size == 0) {
        // Some clients put a Range on every request; an empty file is
        // simply sent whole rather than refused.
        ranges.clear();
        break;
      }
      h.set("Content-Range", "bytes */" + std::to_string(size));
      co_await fileError(w, 416, "invalid range: failed to overlap");
      co_return;
    case RangeResult::Invalid:
      co_await fileError(w, 416, "invalid range");
      co_return;
  }
  uint64_t total = 0;
  for (const auto& ra : ranges) total += ra.length;
  // Example: "bytes=0-999,0-999" on a 1000-byte file totals 2000, so the file goes out once with
  // 200.
  if (total > size) {
    // More bytes than the file holds (overlapping ranges): a broken or
    // hostile client; send the file once instead.
    ranges.clear();
  }

  // The parts of a multipart answer: each part's header, then its bytes.
  std::vector<std::string> partHeads;
  std::string boundary;
  uint64_t start = 0;
  // A single range answers with its own Content-Range and keeps ctype as the Content-Type.
  if (ranges.size() == 1) {
    start = ranges[0].start;
    sendSize = ranges[0].length;
    status = 206;
    h.set("Content-Range", contentRange(ranges[0], size));
  } else if (ranges.size() > 1) {
    boundary = newBoundary();
    status = 206;
    sendSize = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      // The first part starts with "--" and every later one with CRLF then "--", so no CRLF
      // precedes the first boundary. The byte count adds each part's header and its range.
      std::string ph = i == 0 ? "--" : "\r\n--";
      ph += boundary;
      ph += "\r\nContent-Range: ";
      ph += contentRange(ranges[i], size);
      ph += "\r\nContent-Type: ";
      ph += ctype;
      ph += "\r\n\r\n";
      sendSize += ph.size() + ranges[i].length;
      partHeads.push_back(std::move(ph));
    }
    sendSize += boundary.size() + 8;  // "\r\n--" boundary "--\r\n"
    h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  h.set("Accept-Ranges", "bytes");
  // Under a Content-Encoding the byte count would not match what goes on the wire, so no length is
  // declared.
  if (h.value("Content-Encoding").empty()) h.set("Content-Length", std::to_string(sendSize));
  w.writeHeader(status);
  // HEAD gets the same headers as GET but no body.
  if (r.method == "HEAD") co_return;

  if (ranges.size() <= 1) {
    // Nothing is sent for an empty body, such as an empty file.
    if (sendSize > 0) co_await w.sendFile(f.fd, start, sendSize);
    co_return;
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    // A failed write or sendFile ends the response at once, without the closing boundary.
    if (!co_await w.write(partHeads[i])) co_return;
    if (!co_await w.sendFile(f.fd, ranges[i].start, ranges[i].length)) co_return;
  }
  co_await w.write("\r\n--" + boundary + "--\r\n");
}

asio::awaitable<void> serveFile(ResponseWriter& w, const Request& r, const std::string& path) {
  // Any path ending in /index.html is redirected to its directory with the query kept:
  // "/docs/index.html?a=1" gets Location "./?a=1".
  if (r.path.ends_with("/index.html")) {
    std::string loc = "./";
    if (!r.rawQuery.empty()) {
      loc += '?';
      loc += r.rawQuery;
    }
    Headers& h = w.header();
    h.set("Location", loc);
    // The redirect has no body: headers prepared for a file must not claim one.
    h.del("Content-Length");
    h.del("Content-Encoding");
    w.writeHeader(301);
    co_return;
  }
  // open takes a C string, which would end at a NUL byte, so such a path is refused before it
  // could name a different file.
  if (path.find('\0') != std::string::npos) {
    co_await fileError(w, 404, "404 page not found");
    co_return;
  }
  // Non-blocking: a FIFO under the root must not hold this thread in open();
  // it is refused below like every other file that is not a regular one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    int err = errno;
    // ENOENT and ENOTDIR give 404, EACCES and EPERM give 403, and any other error gives 500.
    if (err == ENOENT || err == ENOTDIR) co_await fileError(w, 404, "404 page not found");
    else if (err == EACCES || err == EPERM) co_await fileError(w, 403, "403 Forbidden");
    else co_await fileError(w, 500, "500 Internal Server Error");
    co_return;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    co_await fileError(w, 500, "500 Internal Server Error");
    co_return;
  }
  if (!S_ISREG(st.st_mode)) {
    // Directories are never listed; FIFOs, sockets and devices never served.
    co_await fileError(w, 404, "404 page not found");
    co_return;
  }
  FileInfo info;
  // info borrows the descriptor, which stays open until serveContent finishes, since it is awaited
  // within this scope.
  info.fd = fd.get();
  info.name = path;
  // Only whole seconds are kept, matching the second resolution of HTTP dates and the exact
  // If-Range comparison.
  info.modTime = static_cast<int64_t>(st.st_mtim.tv_sec);
  info.size = static_cast<uint64_t>(st.st_size);
  co_await serveContent(w, r, info);
}

}  // namespace http
