/*
 * Tests the file helpers, each in a fresh directory under /tmp that is removed afterwards.
 * Covered: replacement and its permission bits, cleanup after a failed write, a directory in the
 * way, recursive mkdir, and lexical joining. entries() lists the test directory so that tests can
 * show no temporary file was left behind.
 */
#include "file/file.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace file {
namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/file_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removes the whole tree, including directories made by MkdirAll.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  // Leaves out "." and "..". Results come in readdir order, so they are only compared with
  // one-element lists.
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    return out;
  }
  std::string dir_;
};

TEST_F(TempDir, CreateFromReplacesAndKeepsMode) {
  std::string p = dir_ + "/override.json";
  ASSERT_TRUE(createFrom(p, "[1]", 0));
  EXPECT_EQ(*ReadAll(p), "[1]");
  ASSERT_TRUE(createFrom(p, "[]", 0));
  EXPECT_EQ(*ReadAll(p), "[]");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and restored at once. With umask
  // 022 the expected mode is 0644.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  EXPECT_EQ(entries(), std::vector<std::string>{"override.json"});
  EXPECT_TRUE(Exists(p));
}

// A write that fails part-way (here: the file size limit is hit after a few
// bytes) must leave the previous file whole and no stray file behind.
TEST_F(TempDir, FailedWriteKeepsOldFile) {
  std::string p = dir_ + "/override.json";
  ASSERT_TRUE(createFrom(p, "old content", 0));
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ is ignored so that crossing the size limit makes write fail with EFBIG instead of
  // killing the test. With a 4-byte limit the first write stops short and the next one fails.
  auto prevHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto res = createFrom(p, std::string(4096, 'x'), 0);
  // The limit and handler are restored before any ASSERT, which would return early and leave them
  // changed.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, prevHandler);
  ASSERT_FALSE(res);
  // The message must name the write step and the temporary path, "write <p>.tmp-...".
  EXPECT_NE(res.error().message().find("write " + p + ".tmp-"), std::string::npos)
      << res.error().message();
  EXPECT_EQ(*ReadAll(p), "old content");
  EXPECT_EQ(entries(), std::vector<std::string>{"override.json"});
}

TEST_F(TempDir, DirectoryInPlaceOfFile) {
  std::string p = dir_ + "/override.json";
  // With a directory at the target, Exists is false and the rename fails. The temporary file is
  // removed, so only the directory remains. A missing parent directory makes the temporary open
  // fail.
  ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
  EXPECT_FALSE(Exists(p));
  auto res = createFrom(p, "[]", 0);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message().find("Is a directory"), std::string::npos) << res.error().message();
  EXPECT_EQ(entries(), std::vector<std::string>{"override.json"});
  EXPECT_FALSE(createFrom(dir_ + "/missing/override.json", "[]", 0));
}

TEST_F(TempDir, MkdirAll) {
  // Doubled and trailing slashes must be accepted. A second call on the existing tree succeeds. A
  // regular file on the path gives ENOTDIR, naming that file.
  std::string d = dir_ + "/a/b//c/";
  ASSERT_TRUE(MkdirAll(d, 0755));
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(MkdirAll(d, 0755));
  ASSERT_TRUE(createFrom(dir_ + "/f", "x", 0));
  auto res = MkdirAll(dir_ + "/f/g", 0755);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "mkdir " + dir_ + "/f: Not a directory");
}

TEST(Path, JoinAndClean) {
  struct {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {"/var/lib/zelkor-controller/zelkor-controller-ui-server/", "override.json",
       "/var/lib/zelkor-controller/zelkor-controller-ui-server/override.json"},
      {"/a//b///", "override.json", "/a/b/override.json"},
      {"a/./b/../c", "x", "a/c/x"},
      {"/..", "x", "/x"},
      {"../a", "x", "../a/x"},
      {"", "override.json", "override.json"},
      {"/", "override.json", "/override.json"},
  };
  // Each failure is labelled with its dir.
  for (const auto& c : cases) EXPECT_EQ(Join(c.dir, c.name), c.want) << c.dir;
  EXPECT_EQ(Clean(""), ".");
  EXPECT_EQ(Clean("a/.."), ".");
}

TEST(Exists, MissingPath) { EXPECT_FALSE(Exists("/nonexistent/dir/file")); }

}  // namespace
}  // namespace file
