/*
 * Implements the file helpers on plain POSIX calls: whole-file reads, atomic replacement,
 * recursive directory creation and lexical path cleaning. The Fd holder closes each descriptor on
 * every return path, and sysError builds every error as "<op> <path>" plus the errno text.
 * createFrom writes a uniquely named sibling file, syncs and closes it, renames it over the target
 * and then syncs the directory. MkdirAll uses Clean to split its path into components. Clean and
 * Join never touch the file system.
 */
#include "file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

namespace file {

namespace {

// Owns a descriptor; closes it on every way out.
class Fd {
 public:
  // -1 means "no descriptor". Copying is deleted so that each descriptor has exactly one owner
  // that closes it.
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the result: close can report a failed write-back.
  int close() {
    // fd_ is cleared before ::close so the destructor cannot close the number a second time,
    // whatever close returns.
    int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

base::Error sysError(std::string_view op, const std::string& path, int err) {
  std::string ctx(op);
  ctx += ' ';
  ctx += path;
  return base::Error::fromErrno(err, ctx);
}

// Examples: "a/b" gives "a", "b" gives ".", "/b" gives "/".
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// write may take fewer bytes than offered, so the loop drops the n bytes written from the front
// and tries again. EINTR is retried; any other error stops with the path in the message.
base::Result<> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(sysError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Shared by all threads of the process. Together with the pid it makes each temporary name
// distinct within this process.
std::atomic<unsigned> gTempCounter{0};

}  // namespace

bool Exists(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file counts as existing.
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

base::Result<std::string> ReadAll(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(sysError("open", path, errno));
  std::string out;
  // A read of 0 bytes is end of file; EINTR is retried.
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(sysError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

base::Result<> createFrom(const std::string& path, std::string_view data, mode_t mode) {
  // With a mode of 0 the file is created as 0644 before the umask, as the test checks.
  if (mode == 0) mode = 0644;
  // The new content goes to a file of its own beside the target, so that a
  // failure or a crash at any point leaves the old file whole.
  std::string tmp;
  Fd fd;
  for (int attempt = 0;; attempt++) {
    // Example: "/d/o.json.tmp-1234-7". O_EXCL makes open fail with EEXIST when a leftover file
    // already has that name. The counter then moves on, for at most 101 opens (attempt 0 to 100).
    tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(gTempCounter++);
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() >= 0) break;
    if (errno != EEXIST || attempt >= 100) return base::Fail(sysError("open", tmp, errno));
  }
  // Closes the descriptor, ignoring the result, and removes the temporary file. After fd.close()
  // has run, reset finds -1 and does nothing.
  auto fail = [&](base::Error e) -> base::Result<> {
    fd.reset();
    ::unlink(tmp.c_str());
    return base::Fail(std::move(e));
  };
  if (auto r = writeAll(fd.get(), data, tmp); !r) return fail(r.error());
  // The data must be on disk before the new name points at it; otherwise a crash after the rename
  // could expose an empty or partial file.
  if (::fsync(fd.get()) != 0) return fail(sysError("sync", tmp, errno));
  if (fd.close() != 0) return fail(sysError("close", tmp, errno));
  // rename swaps the name in one step. It fails when path is a directory, and the test expects the
  // message to contain "Is a directory".
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(base::Error::fromErrno(errno, "rename " + tmp + " " + path));
  }
  // Make the rename itself durable. File systems that cannot sync a
  // directory say so with EINVAL; the rename has happened either way.
  std::string dir = dirOf(path);
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return base::Fail(sysError("open", dir, errno));
  // ENOTSUP is tolerated as well as EINVAL.
  if (::fsync(dfd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return base::Fail(sysError("sync", dir, errno));
  }
  return {};
}

base::Result<> MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  // An existing directory succeeds at once. An existing non-directory fails with ENOTDIR, naming
  // the whole path.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(sysError("mkdir", dir, ENOTDIR));
  }
  // Create each missing ancestor in turn, from the top down.
  std::string cleaned = Clean(dir);
  std::string cur;
  size_t pos = 0;
  // For a rooted path, cur starts at "/" so the first mkdir is "/t", not "t". Example:
  // "/t/a/b//c/" cleans to "/t/a/b/c" and tries "/t", "/t/a", "/t/a/b", "/t/a/b/c" in that order.
  if (!cleaned.empty() && cleaned[0] == '/') {
    cur = "/";
    pos = 1;
  }
  // The <= lets the last component, which has no slash after it, be handled. pos then passes the
  // size and the loop ends.
  while (pos <= cleaned.size()) {
    size_t next = cleaned.find('/', pos);
    if (next == std::string::npos) next = cleaned.size();
    std::string_view part(cleaned.data() + pos, next - pos);
    pos = next + 1;
    if (part.empty()) continue;
    // Stops the second component from being joined to "/" as "//".
    if (!cur.empty() && cur.back() != '/') cur += '/';
    cur.append(part);
    if (::mkdir(cur.c_str(), mode) == 0) continue;
    int err = errno;
    // EEXIST also comes from a file of that name. stat tells the two apart: an existing directory,
    // including one made concurrently, is accepted, and a file becomes ENOTDIR on that component.
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    return base::Fail(sysError("mkdir", cur, err));
  }
  return {};
}

// Example: "a/./b/../c/x" gives "a/c/x". A ".." removes the previous non-".." part. At the root it
// is dropped ("/.." gives "/"). In a relative path it is kept when nothing precedes it ("../a"
// stays).
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    // Empty parts come from doubled and trailing slashes; they are skipped like ".".
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  // Only a relative path can end up empty here, e.g. "a/.." gives "."; a rooted one is at least
  // "/".
  if (out.empty()) return ".";
  return out;
}

// Both empty gives "", not "." as Clean would. Otherwise the parts are joined with '/' and
// cleaned, so "/" and "x" become "//x" and then "/x".
std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return Clean(name);
  if (name.empty()) return Clean(dir);
  std::string both(dir);
  both += '/';
  both.append(name);
  return Clean(both);
}

}  // namespace file
