/*
 * Tests for the privilege and lookup helpers: name lookups against the local files and a scripted
 * getent placed first on PATH, ReadFile by path and by inherited descriptor, wait status texts,
 * and dropPrivWithArgs run as root with a shell child that writes what it received into files.
 * Small scoped helpers change the process state (temporary directories, environment variables,
 * PATH) and undo it on destruction, so each test starts from the same state. Tests that start a
 * child skip themselves unless the effective uid is 0.
 */
#include "priv/priv.h"

#include <fcntl.h>
#include <pwd.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// A directory that the unprivileged child can write into, removed at the end.
struct TempDir {
  fs::path path;
  // mkdtemp creates the directory with mode 0700; it is opened to everyone so a child running as
  // nobody can write its report files into it.
  TempDir() {
    char tmpl[] = "/tmp/priv-test-XXXXXX";
    path = mkdtemp(tmpl);
    chmod(path.c_str(), 0777);
  }
  ~TempDir() { fs::remove_all(path); }
  // The ofstream is a temporary, so it is flushed and closed at the end of that statement, before
  // chmod sets the requested mode.
  std::string file(const std::string& name, const std::string& content = "", mode_t mode = 0644) const {
    auto p = (path / name).string();
    std::ofstream(p) << content;
    chmod(p.c_str(), mode);
    return p;
  }
  // A file that does not exist reads as "", which the child tests compare against for descriptors
  // that were not handed over.
  std::string read(const std::string& name) const {
    std::ifstream in(path / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// Sets an environment variable for one scope.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  // Remembers the previous value, if any, so the destructor can put it back, or unset the variable
  // when there was none.
  EnvVar(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = getenv(name.c_str())) old = v;
    setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvVar() {
    if (old) setenv(name.c_str(), old->c_str(), 1);
    else unsetenv(name.c_str());
  }
};

// A stand-in getent first on PATH: plays a directory service that the
// local files do not know.
struct FakeGetent {
  // Declared before `path`, so at destruction PATH is restored first and the directory holding the
  // script is removed after it.
  TempDir dir;
  std::optional<EnvVar> path;
  explicit FakeGetent(const std::string& script) {
    dir.file("getent", "#!/bin/sh\n" + script + "\n", 0755);
    path.emplace("PATH", dir.path.string() + ":" + getenv("PATH"));
  }
};

// Both helpers dereference the lookup result, so these tests expect the system to have a "nobody"
// user and a "nogroup" group.
uint32_t nobodyUid() { return getpwnam("nobody")->pw_uid; }
uint32_t nogroupGid() { return getgrnam("nogroup")->gr_gid; }

TEST(PrivLookup, LocalUsersAndGroups) {
  EXPECT_EQ(priv::getUser("root").value(), 0u);
  EXPECT_EQ(priv::getUser("nobody").value(), nobodyUid());
  EXPECT_EQ(priv::getGroup("nogroup").value(), nogroupGid());
  auto both = priv::GetUserGroup("nobody", "nogroup");
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(both->uid, nobodyUid());
  EXPECT_EQ(both->gid, nogroupGid());
}

// The real getent exits with status 2 when a key is not found, which is where the ",exit status 2"
// half of these messages comes from.
TEST(PrivLookup, UnknownNamesJoinBothErrors) {
  struct Case { std::string user, group, error; };
  const Case cases[] = {
      {"zz-no-such-user", "nogroup", "user: unknown user zz-no-such-user,exit status 2"},
      {"nobody", "zz-no-such-group", "group: unknown group zz-no-such-group,exit status 2"},
      // The user fails first; the group is not looked up.
      {"zz-no-such-user", "zz-no-such-group", "user: unknown user zz-no-such-user,exit status 2"},
      // A number is a name: getent finds nobody's entry by id, but its name differs.
      {std::to_string(nobodyUid()), "nogroup", "user: unknown user " + std::to_string(nobodyUid()) + ",not found"},
  };
  for (const auto& c : cases) {
    auto r = priv::GetUserGroup(c.user, c.group);
    ASSERT_FALSE(r) << c.user;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(PrivLookup, GetentFindsWhatTheLocalFilesDoNot) {
  // The script answers by "$1 $2", that is database and key, and exits 2 for anything else, as the
  // real getent does for an unknown key.
  FakeGetent fake(R"(case "$1 $2" in
  "passwd netuser") echo "netuser:x:4242:4242::/home/netuser:/bin/sh" ;;
  "group netgroup") echo "netgroup:x:4343:netuser" ;;
  "passwd short") echo "short:x:77" ;;
  "passwd other") echo "someone:x:78:78::/:/bin/sh" ;;
  "passwd big") echo "big:x:4294967296:1::/:/bin/sh" ;;
  "passwd word") echo "word:x:abc:1::/:/bin/sh" ;;
  *) exit 2 ;;
esac)");
  EXPECT_EQ(priv::getUser("netuser").value(), 4242u);
  EXPECT_EQ(priv::getGroup("netgroup").value(), 4343u);
  EXPECT_EQ(priv::getent("passwd", "netuser").value(), "4242");

  // Malformed ids come back as a parse error without the "user: unknown user" prefix: 4294967296
  // is 2^32, one past the largest uint32_t, and "abc" is not a number.
  struct Case { const char* user; const char* error; };
  const Case cases[] = {
      {"short", "user: unknown user short,not found"},  // three fields only
      {"other", "user: unknown user other,not found"},  // first field is not the key
      {"big", "invalid id \"4294967296\": value out of range"},
      {"word", "invalid id \"abc\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = priv::getUser(c.user);
    ASSERT_FALSE(r) << c.user;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(PrivReadFile, ByPathOrByInheritedDescriptor) {
  TempDir dir;
  auto cert = dir.file("cert.pem", "CERT");
  auto other = dir.file("other.pem", "OTHER");
  // With the marker unset, ReadFile opens by path, and the descriptor number given is used only in
  // messages.
  unsetenv("ZELKOR_CONTROLLER_FD_READ");

  EXPECT_EQ(priv::ReadFile(cert, 3).value(), "CERT");
  auto missing = priv::ReadFile((dir.path / "missing.pem").string(), 3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "could not open file " + (dir.path / "missing.pem").string() + ": No such file or directory");
  EXPECT_TRUE(missing.error().is(base::ErrorKind::NotExist));
  // Opened by path, the message still names the descriptor number it was given.
  auto isDir = priv::ReadFile(dir.path.string(), 4);
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().message(),
            "read error: file name=" + dir.path.string() + ", file descriptor=4, error=Is a directory");

  int fd = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    EnvVar marker("ZELKOR_CONTROLLER_FD_READ", "true");
    EXPECT_EQ(priv::ReadFile(cert, fd).value(), "OTHER");  // the path only names it
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the inherited descriptor stays open";
    // dup then close gives a descriptor number that is not open at the moment, so reading it fails
    // with EBADF.
    int closed = dup(fd);
    ::close(closed);
    auto bad = priv::ReadFile(cert, closed);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "read error: file name=" + cert + ", file descriptor=" +
                                         std::to_string(closed) + ", error=Bad file descriptor");
  }
  {
    EnvVar marker("ZELKOR_CONTROLLER_FD_READ", "TRUE");  // not exactly "true": by path
    EXPECT_EQ(priv::ReadFile(cert, fd).value(), "CERT");
  }
  ::close(fd);
}

TEST(PrivWaitStatus, Texts) {
  EXPECT_EQ(priv::waitStatusText(0), "");
  EXPECT_EQ(priv::waitStatusText(3 << 8), "exit status 3");
  EXPECT_EQ(priv::waitStatusText(SIGKILL), "signal: killed");
  EXPECT_EQ(priv::waitStatusText(SIGTERM), "signal: terminated");
}

TEST(PrivDrop, RefusesRootAndEmptyArguments) {
  auto root = priv::dropPrivWithArgs(0, 0, "", "", "", {"/bin/true"});
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "cannot use root(0) as user");
  auto empty = priv::dropPrivWithArgs(nobodyUid(), nogroupGid(), "", "", "", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "cannot start the program again: its argument list is empty");
}

// The child is a shell that reports what it got into files of `dir`.
TEST(PrivDrop, ChildGetsIdsFilesAndOutcome) {
  // The child must be started as another user, which only root can do.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  // Mode 0600 on root-owned files means the child, running as nobody, can only get at their
  // contents through the descriptors it is handed.
  auto cert = dir.file("cert.pem", "CERT", 0600);
  auto key = dir.file("key.pem", "KEY", 0600);
  auto first = dir.file("first", "FIRST", 0600);
  const std::string out = dir.path.string();
  // Writes ids, descriptors (but the shell's own copy of its input, which it
  // keeps at 10 or 255) and the marker, and the handed-over contents. The
  // listing is not piped: while a pipeline starts, the shell itself holds the
  // pipe, and ls could see it.
  const std::string report =
      "id -u > " + out + "/uid; id -g > " + out + "/gid; ls /proc/$$/fd > " + out + "/fdraw; grep -vx -e 10 -e 255 " + out + "/fdraw > " + out + "/fdlist; tr '\\n' ' ' < " +
      out + "/fdlist > " + out + "/fds; echo \"${ZELKOR_CONTROLLER_FD_READ-unset}\" > " + out + "/env; "
      "for n in 3 4 5; do cat 2>/dev/null <&$n > " + out + "/fd$n; done; ";

  // A descriptor without close-on-exec must still not reach the child.
  int stray = fcntl(0, F_DUPFD, 20);
  ASSERT_GE(stray, 0);

  struct Case {
    std::string name, first, second, third, env, fds, fd3, fd4, fd5;
  };
  // When `first` is empty, second and third become descriptors 3 and 4. A second file without a
  // third hands over nothing, so the marker stays unset (printed as "unset") and only 0 to 2
  // remain. The descriptor lists end in a space because tr turns each newline into one.
  const Case cases[] = {
      {"cert and key", "", cert, key, "true", "0 1 2 3 4 ", "CERT", "KEY", ""},
      {"three files", first, cert, key, "true", "0 1 2 3 4 5 ", "FIRST", "CERT", "KEY"},
      {"only first", first, "", "", "true", "0 1 2 3 ", "FIRST", "", ""},
      {"second without third", "", cert, "", "unset", "0 1 2 ", "", "", ""},
      {"no files", "", "", "", "unset", "0 1 2 ", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reports are removed before each case, so a file written by the previous case cannot make
    // this one pass.
    for (auto f : {"uid", "gid", "fds", "env", "fd3", "fd4", "fd5"}) fs::remove(dir.path / f);
    auto r = priv::dropPrivWithArgs(nobodyUid(), nogroupGid(), c.first, c.second, c.third,
                                    {"sh", "-c", report + "exit 0"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(dir.read("uid"), std::to_string(nobodyUid()) + "\n");
    EXPECT_EQ(dir.read("gid"), std::to_string(nogroupGid()) + "\n");
    EXPECT_EQ(dir.read("fds"), c.fds);
    EXPECT_EQ(dir.read("env"), c.env + "\n");
    EXPECT_EQ(dir.read("fd3"), c.fd3);
    EXPECT_EQ(dir.read("fd4"), c.fd4);
    EXPECT_EQ(dir.read("fd5"), c.fd5);
  }
  {
    // An inherited marker of another value is replaced when files are handed over.
    EnvVar marker("ZELKOR_CONTROLLER_FD_READ", "false");
    auto r = priv::dropPrivWithArgs(nobodyUid(), nogroupGid(), "", cert, key,
                                    {"/bin/sh", "-c", report + "exit 0"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(dir.read("env"), "true\n");
  }
  ::close(stray);

  struct Outcome { std::vector<std::string> args; std::string error; };
  // A path with "/" is started as given and fails at exec; a bare name that no PATH entry holds
  // fails before any child is started.
  const Outcome outcomes[] = {
      {{"/bin/sh", "-c", "exit 3"}, "exit status 3"},
      {{"/bin/sh", "-c", "kill -KILL $$"}, "signal: killed"},
      {{out + "/missing-program"}, "cannot start " + out + "/missing-program: exec: No such file or directory"},
      {{"zz-no-such-program-anywhere"}, "cannot find the program \"zz-no-such-program-anywhere\" in PATH"},
  };
  for (const auto& o : outcomes) {
    auto r = priv::dropPrivWithArgs(nobodyUid(), nogroupGid(), "", "", "", o.args);
    ASSERT_FALSE(r) << o.args[0];
    EXPECT_EQ(r.error().message(), o.error);
  }
}

TEST(PrivDrop, UnopenableFileStartsNoChild) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  auto key = dir.file("key.pem", "KEY");
  const std::string missing = dir.path.string() + "/missing.pem";
  // The second file is missing, so no descriptors are handed over and the shell never runs; the
  // absent "started" file shows that no child was created.
  auto r = priv::dropPrivWithArgs(nobodyUid(), nogroupGid(), "", missing, key,
                                  {"/bin/sh", "-c", "touch " + dir.path.string() + "/started"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + missing + ": No such file or directory");
  EXPECT_FALSE(fs::exists(dir.path / "started"));
}

}  // namespace
