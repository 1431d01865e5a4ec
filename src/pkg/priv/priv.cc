/*
 * Finds user and group ids and drops privileges by running the current program again as another
 * user. Ids come from the local passwd and group files first and from a getent child process
 * otherwise. dropPrivWithArgs opens up to three files with the caller's rights and forks. The
 * child places those files at descriptors 3 onward, sets groups, gid and uid, then execs with an
 * environment marker that tells ReadFile to read from the handed descriptor instead of opening the
 * path. A close-on-exec pipe carries a (step, errno) report from a child that fails before exec.
 * The parent waits for the child to exit and turns its wait status into an error text through
 * waitStatusText.
 */
#include "priv/priv.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "log/log.h"

extern char** environ;

namespace priv {

namespace {

// A move-only owner of a descriptor: -1 means none, and reset or destruction closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The GNU strerror_r returns a pointer that may or may not point into buf. The text is copied into
// the string before buf goes out of scope.
std::string errnoText(int e) {
  char buf[256];
  return strerror_r(e, buf, sizeof buf);
}

// Looks `name` up in a passwd- or group-style file and gives the id field
// (the third). The local files are read directly so that only the local
// database answers here; getent covers the other sources.
base::Result<std::string> lookupLocal(const char* file, std::string_view name,
                                      std::string_view what) {
  // The first line whose first ':'-separated field equals name wins. Lines with fewer than three
  // fields are skipped. A missing name gives a NotExist error such as "user: unknown user bob".
  std::ifstream in(file);
  if (!in) return base::Fail(base::Error::fromErrno(errno, std::string("open ") + file));
  std::string line;
  while (std::getline(in, line)) {
    auto fields = base::split(line, ':');
    if (fields.size() >= 3 && fields[0] == name) return std::string(fields[2]);
  }
  return base::Fail(fmt::format("{0}: unknown {0} {1}", what, name), base::ErrorKind::NotExist);
}

// Only decimal digits are accepted, so a sign, a space or an empty text is invalid syntax. The
// value grows in 64 bits and is checked after each digit, so "4294967296" fails as out of range at
// its last digit without overflowing.
base::Result<uint32_t> parseID(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return base::Fail(fmt::format("invalid id {}: invalid syntax", base::quote(text)),
                      base::ErrorKind::Invalid);
  }
  uint64_t v = 0;
  for (char c : text) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) {
      return base::Fail(fmt::format("invalid id {}: value out of range", base::quote(text)),
                        base::ErrorKind::Invalid);
    }
  }
  return static_cast<uint32_t>(v);
}

// A name found locally is never looked up again, even if its id does not parse. If both lookups
// fail, their messages are joined with "," under the getent error, with kind NotExist.
base::Result<uint32_t> lookupID(const char* file, std::string_view database, std::string_view name,
                                std::string_view what) {
  auto local = lookupLocal(file, name, what);
  if (local) return parseID(*local);
  auto remote = getent(database, name);
  if (!remote) {
    return base::Fail(base::Error::wrapping(local.error().message() + "," + remote.error().message(),
                                            remote.error(), base::ErrorKind::NotExist));
  }
  return parseID(*remote);
}

// The program's own arguments as it was started.
std::vector<std::string> ownArgs() {
  // Each argument in /proc/self/cmdline ends with a NUL, and bytes after the last NUL are ignored.
  // An unreadable file yields an empty list, which dropPrivWithArgs rejects.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.emplace_back(all, start, i - start);
      start = i + 1;
    }
  }
  return args;
}

// A program name without "/" is found through PATH, as a shell would.
base::Result<std::string> resolveProgram(const std::string& name) {
  // A name containing "/" is used as given, relative to the working directory if it is not
  // absolute.
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (auto dir : base::split(dirs, ':')) {
    // An empty PATH entry stands for the current directory. A candidate must be a regular file
    // that access() reports executable.
    std::string candidate = dir.empty() ? "./" + name : std::string(dir) + "/" + name;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return base::Fail(fmt::format("cannot find the program {} in PATH", base::quote(name)),
                    base::ErrorKind::NotExist);
}

// The passwd buffer doubles while getpwuid_r reports ERANGE.
base::Result<std::vector<gid_t>> supplementaryGroups(uint32_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc;
  while ((rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0 || found == nullptr) {
    base::Error cause = rc != 0 ? base::Error::fromErrno(rc) : base::Error("no such user", base::ErrorKind::NotExist);
    return base::Fail(base::Error::wrapping(fmt::format("failed to lookup user of uid {}", uid), cause));
  }
  int n = 32;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  for (int tries = 0; tries < 8; ++tries) {
    int want = n;
    // getgrouplist fails when the array is too small and sets want to the count it needs. For
    // example, with 40 groups the first try with 32 fails, and the array is resized to 40 for the
    // next try. After eight failed tries the lookup gives up.
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &want) >= 0) {
      groups.resize(static_cast<size_t>(want));
      return groups;
    }
    n = want > n ? want : n * 2;
    groups.resize(static_cast<size_t>(n));
  }
  return base::Fail(fmt::format("failed to lookup groups for user with uid {}", uid));
}

// What the child reports through its status pipe when it fails before exec.
struct ChildFailure {
  // step indexes kChildSteps; err is the errno of the failed call.
  int step;
  int err;
};
constexpr const char* kChildSteps[] = {"prepare descriptors", "setgroups", "setgid", "setuid", "exec"};

}  // namespace

// An empty text means a clean exit with status 0, and callers treat any other text as the error.
// For a signal, the description's first letter is lowered so it reads well after "signal: ".
std::string waitStatusText(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fmt::format("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* desc = sigdescr_np(sig);
    std::string name = desc ? desc : fmt::format("signal {}", sig);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return fmt::format("unexpected wait status {}", status);
}

// The pipe ends are close-on-exec, but dup2 into descriptors 1 and 2 gives the child copies
// without that flag. Its standard input is /dev/null.
base::Result<std::string> getent(std::string_view database, std::string_view key) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::Error::fromErrno(errno, "pipe"));
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
  std::string db(database), k(key);
  char* argv[] = {const_cast<char*>("getent"), db.data(), k.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "getent", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Fail(base::Error::fromErrno(rc, "cannot run getent"));
  // The parent's write end must close here, or read would never see end of file after getent
  // exits.
  writeEnd.reset();

  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(base::Error::fromErrno(errno, "wait for getent"));
  }
  // A nonzero exit or a signal from getent becomes the error, with the status text as message.
  if (std::string text = waitStatusText(status); !text.empty()) return base::Fail(text);

  // Standard error also goes into out, but the first field must equal the key to count. The id is
  // the third field, as in "name:x:1000:...".
  auto fields = base::split(out, ':');
  if (fields.size() > 3 && fields[0] == key) return std::string(fields[2]);
  return base::Fail("not found", base::ErrorKind::NotExist);
}

base::Result<uint32_t> getUser(std::string_view name) {
  return lookupID("/etc/passwd", "passwd", name, "user");
}

base::Result<uint32_t> getGroup(std::string_view name) {
  return lookupID("/etc/group", "group", name, "group");
}

// The uid is looked up first, and the first failure is returned unchanged.
base::Result<UserGroup> GetUserGroup(std::string_view user, std::string_view group) {
  auto uid = getUser(user);
  if (!uid) return base::Fail(uid.error());
  auto gid = getGroup(group);
  if (!gid) return base::Fail(gid.error());
  return UserGroup{*uid, *gid};
}

base::Result<> dropPriv(uint32_t uid, uint32_t gid, std::string_view first, std::string_view second,
                        std::string_view third) {
  return dropPrivWithArgs(uid, gid, first, second, third, ownArgs());
}

// Program path and groups are resolved before anything is opened or forked.
base::Result<> dropPrivWithArgs(uint32_t uid, uint32_t gid, std::string_view first,
                                std::string_view second, std::string_view third,
                                const std::vector<std::string>& args) {
  if (uid == 0) return base::Fail("cannot use root(0) as user");
  ulog::Debug("Dropping privileges to user, group: {} {}", uid, gid);

  if (args.empty()) {
    return base::Fail("cannot start the program again: its argument list is empty");
  }
  auto program = resolveProgram(args[0]);
  if (!program) return base::Fail(program.error());
  auto groups = supplementaryGroups(uid);
  if (!groups) return base::Fail(groups.error());

  std::vector<std::string> paths;
  // first is handed on alone; second and third only as a pair. Descriptors follow this order, so
  // with only second and third they become 3 and 4.
  if (!first.empty()) paths.emplace_back(first);
  if (!second.empty() && !third.empty()) {
    paths.emplace_back(second);
    paths.emplace_back(third);
  }

  // Everything the child needs is built here: after fork it may only make
  // async-signal-safe calls.
  std::vector<std::string> env;
  // When files are handed on, any inherited marker is dropped and exactly one "=true" entry is
  // added. Without files the environment passes unchanged.
  const std::string marker = std::string(kFDReadEnv) + "=";
  for (char** e = environ; e && *e; ++e) {
    if (!paths.empty() && base::startsWith(*e, marker)) continue;
    env.emplace_back(*e);
  }
  if (!paths.empty()) env.push_back(marker + "true");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // argv needs mutable char pointers, so the arguments are copied into strings this function owns.
  std::vector<std::string> argStore(args);
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<UniqueFd> files;
  for (const auto& p : paths) {
    // Files are opened with the current, unreduced rights; the child later receives the open
    // descriptors.
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      base::Error err = base::Error::fromErrno(errno, "open " + p);
      ulog::ErrorSync("Failed to open file: {} ({})", p, err.message());
      return base::Fail(err);
    }
    files.emplace_back(fd);
  }
  std::vector<int> fdNums;
  for (auto& f : files) fdNums.push_back(f.get());

  // The parent keeps its copies a while; the child holds its own after fork.
  if (!files.empty()) {
    try {
      // All signals are blocked in this thread so that process signals are handled elsewhere.
      // fdNums stays valid while the thread holds the descriptors open across the fork below.
      std::thread([held = std::move(files)]() mutable {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        held.clear();
      }).detach();
    } catch (const std::exception&) {
      // No thread: `files` closes the copies when this function returns.
    }
  }

  int status[2];
  // Both ends are close-on-exec, so a successful execve closes the child's write end and the
  // parent reads end of file.
  if (pipe2(status, O_CLOEXEC) != 0) return base::Fail(base::Error::fromErrno(errno, "pipe"));
  UniqueFd statusRead(status[0]);
  UniqueFd statusWrite(status[1]);

  // Handed files occupy 3 to firstFree-1. For example, two files take 3 and 4, and firstFree is 5.
  const int handed = static_cast<int>(fdNums.size());
  const int firstFree = 3 + handed;
  struct rlimit lim {};
  // maxFd only bounds the fallback close loop: the soft limit capped at 1 << 20, or 65536 when the
  // limit is unknown or infinite.
  int maxFd = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                  ? static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20))
                  : 65536;
  // The path pointer is taken before fork, so the child needs no allocation to reach it.
  const char* path = program->c_str();

  pid_t pid = fork();
  if (pid < 0) {
    return base::Fail(base::Error::fromErrno(errno, "cannot start " + *program));
  }
  if (pid == 0) {
    int report = statusWrite.get();
    // errno is read at the point of failure. _exit skips atexit handlers such as the logger's
    // drain.
    auto fail = [&](int step) {
      ChildFailure f{step, errno};
      ssize_t ignored = ::write(report, &f, sizeof f);
      (void)ignored;
      _exit(127);
    };
    sigset_t none;
    sigemptyset(&none);
    // The child inherits the forking thread's signal mask, which exec would keep, so the mask is
    // cleared.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Move the report pipe and every file out of the way of 3..firstFree-1.
    if (report < firstFree) {
      int moved = fcntl(report, F_DUPFD_CLOEXEC, firstFree);
      if (moved < 0) fail(0);
      report = moved;
    }
    for (int i = 0; i < handed; ++i) {
      // A file already sitting in 3 to firstFree-1 could be overwritten by an earlier dup2. For
      // example, with two files, one at descriptor 3 is first copied to 5 or higher.
      if (fdNums[static_cast<size_t>(i)] < firstFree) {
        int moved = fcntl(fdNums[static_cast<size_t>(i)], F_DUPFD_CLOEXEC, firstFree);
        if (moved < 0) fail(0);
        fdNums[static_cast<size_t>(i)] = moved;
      }
    }
    for (int i = 0; i < handed; ++i) {
      if (dup2(fdNums[static_cast<size_t>(i)], 3 + i) < 0) fail(0);  // clears close-on-exec
    }
    // Nothing else this process holds may reach the child program.
    auto closeFrom = [&](int lo, int hi) {  // [lo, hi]
      if (lo > hi) return;
      if (close_range(static_cast<unsigned>(lo), static_cast<unsigned>(hi), 0) == 0) return;
      for (int fd = lo; fd <= hi && fd < maxFd; ++fd) ::close(fd);
    };
    // Everything from firstFree on is closed except the report pipe, which closes itself at exec.
    // Descriptors 0 to 2 are kept.
    closeFrom(firstFree, report - 1);
    closeFrom(report + 1, INT_MAX);
    // setgroups and setgid need the rights that setuid gives up, so they must come first.
    if (setgroups(groups->size(), groups->data()) != 0) fail(1);
    if (setgid(gid) != 0) fail(2);
    if (setuid(uid) != 0) fail(3);
    execve(path, argv.data(), envp.data());
    fail(4);
  }

  statusWrite.reset();
  // A full ChildFailure means the child failed before exec; zero bytes means exec closed the pipe
  // or the child died without a report.
  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(statusRead.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);

  int wstatus = 0;
  // The child is the whole re-run program, so this returns only when that program exits.
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return base::Fail(base::Error::fromErrno(errno, "wait"));
  }
  if (got == static_cast<ssize_t>(sizeof failure)) {
    // A step outside 0 to 4 is reported as the exec step.
    int step = failure.step >= 0 && failure.step < 5 ? failure.step : 4;
    return base::Fail(base::Error::fromErrno(
        failure.err, fmt::format("cannot start {}: {}", *program, kChildSteps[step])));
  }
  if (std::string text = waitStatusText(wstatus); !text.empty()) return base::Fail(text);
  return {};
}

// With the marker set to "true", data is read from fd and path is only logged. Otherwise path is
// opened and fd is ignored, except in a read error's message. Only a descriptor opened here is
// closed. On a read error, partial receives the bytes read so far.
base::Result<std::string> ReadFile(std::string_view path, int fd, std::string* partial) {
  ulog::DebugSync("Opening file: {}", path);
  UniqueFd owned;
  const char* marker = getenv(std::string(kFDReadEnv).c_str());
  if (marker != nullptr && std::string_view(marker) == "true") {
    ulog::DebugSync("opening file {} from FD:{}", path, fd);
  } else {
    int opened = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (opened < 0) {
      return base::Fail(base::Wrap(fmt::format("could not open file {}", path), base::Error::fromErrno(errno)));
    }
    owned = UniqueFd(opened);
  }
  const int readFd = owned.get() >= 0 ? owned.get() : fd;
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(readFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      if (partial) *partial = std::move(data);
      return base::Fail(base::Error::wrapping(
          fmt::format("read error: file name={}, file descriptor={}, error={}", path, fd, errnoText(e)),
          base::Error::fromErrno(e)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace priv
