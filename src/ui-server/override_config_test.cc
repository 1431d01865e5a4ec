/*
 * Tests applyConfig and loadConfigOnStartup against a fresh temporary base directory per test.
 * start() parses the ui-server options anew to stand for a process start, and each test checks the
 * written file, the options and the captured log.
 */
#include "ui-server/override_config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "args/getters.h"
#include "args/testing.h"
#include "file/file.h"

namespace uiserver {
namespace {

using args::testing::CapturedIo;
using args::testing::LogCapture;

ds::Config rec(std::string flag, std::string override, std::string dataType, bool has = true) {
  ds::Config c;
  c.Flag = std::move(flag);
  c.HasOverride = has;
  c.Override = std::move(override);
  c.DataType = std::move(dataType);
  c.SetFrom = "override";
  return c;
}

// Wraps a vector as a present list, written as its records or "[]" when empty; ds::ConfigList() is
// the absent list, written "null".
ds::ConfigList list(std::vector<ds::Config> v) { return ds::ConfigList(std::move(v)); }

class OverrideConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = &LogCapture::install();
    char tmpl[] = "/tmp/override_config_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Doubled and trailing slashes on purpose: path() expects the joined file path with them
    // folded away.
    base_ = dir_ + "/base//dir/";
    start({});
  }
  void TearDown() override {
    std::system(("rm -rf '" + dir_ + "'").c_str());
    ulog::SetLogLevel(ulog::kInfo);
  }
  // Parses base-dir, log info and no timestamps before any extra arguments, which drops overrides
  // applied before, then resets the level and empties the log so each phase starts clean.
  void start(std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"-base-dir", base_, "-log", "info", "-log-timestamp=false"});
    auto r = args::testing::parseUI(extra);
    ASSERT_TRUE(r.result) << r.result.error().message();
    ulog::SetLogLevel(ulog::kInfo);
    log_->take();
  }
  std::string path() { return dir_ + "/base/dir/override.json"; }

  CapturedIo io_;
  LogCapture* log_;
  std::string dir_, base_;
};

TEST_F(OverrideConfig, AppliesStoresAndReloads) {
  EXPECT_EQ(overrideFile(), path());
  auto l = list({rec("cache", "1h", "time.duration"), rec("log", "Debug", "string"),
                 rec("log-timestamp", "true", "bool")});
  ASSERT_TRUE(applyConfig(l));
  EXPECT_EQ(*file::ReadAll(path()), ds::EncodeConfigList(l));
  EXPECT_EQ(args::GetCache(), std::chrono::hours(1));
  // The logger follows at once.
  EXPECT_EQ(ulog::GetLogLevel(), ulog::kDebug);
  EXPECT_TRUE(ulog::GetLogTimestamp());
  ulog::SetLogTimestamp(false);
  std::string logged = log_->take();
  // The value start set before the override, then the new one.
  EXPECT_NE(logged.find("INFO Changing setting for \"cache\": 168h0m0s -> 1h0m0s (override)\n"), std::string::npos);
  EXPECT_NE(logged.find("Configuration reloaded (log level: Debug)\n"), std::string::npos) << logged;

  // An empty list applies nothing and does not reload.
  ASSERT_TRUE(applyConfig(list({})));
  EXPECT_EQ(*file::ReadAll(path()), "[]");
  EXPECT_EQ(log_->take().find("Configuration reloaded"), std::string::npos);
  ASSERT_TRUE(applyConfig(ds::ConfigList()));
  EXPECT_EQ(*file::ReadAll(path()), "null");
}

TEST_F(OverrideConfig, Failures) {
  ASSERT_TRUE(applyConfig(list({rec("hsts", "true", "bool")})));
  std::string before = *file::ReadAll(path());

  // Both refusals come from the write check, so the file stays as the hsts list left it.
  auto r = applyConfig(list({rec("http-port", "1", "int")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "writing config override: http-port is not possible to override.");
  r = applyConfig(list({rec("nope", "1", "int")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "writing config override: \"nope\" is not a valid flag for type ui-server");
  EXPECT_EQ(*file::ReadAll(path()), before);

  // A bad duration passes the write check and fails only when the file is loaded, hence the
  // "loading" prefix.
  r = applyConfig(list({rec("cache", "later", "time.duration")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "loading config override: value must be a duration (e.g. 10s) for cache");

  // A file where the base directory should be.
  std::ofstream(dir_ + "/blocked") << "x";
  base_ = dir_ + "/blocked/sub/";
  start({});
  r = applyConfig(list({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "creating base dir: mkdir " + dir_ + "/blocked: Not a directory");

  // A directory in place of the file.
  base_ = dir_ + "/d/";
  start({});
  ASSERT_EQ(mkdir((dir_ + "/d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ + "/d/override.json").c_str(), 0755), 0);
  r = applyConfig(list({}));
  ASSERT_FALSE(r);
  // Only the prefix is checked; the message goes on with the rename error.
  EXPECT_EQ(r.error().message().rfind("writing config override: failed to create override file " + dir_ +
                                          "/d/override.json, rename ",
                                      0),
            0u)
      << r.error().message();
  loadConfigOnStartup();  // not a file: nothing to load
  EXPECT_EQ(log_->take(), "");
}

TEST_F(OverrideConfig, LoadOnStartup) {
  loadConfigOnStartup();
  EXPECT_EQ(log_->take(), "");

  ASSERT_TRUE(applyConfig(list({rec("compress", "false", "bool")})));
  start({});  // a new start: the stored list is applied again
  // A new start puts compress back to its default true until the stored list is loaded.
  EXPECT_TRUE(args::GetCompress());
  loadConfigOnStartup();
  EXPECT_FALSE(args::GetCompress());
  EXPECT_NE(log_->take().find("Configuration reloaded (log level: info)"), std::string::npos);

  // hsts is valid and cache is not: hsts is applied before the load stops at cache, the error is
  // logged and no reload follows.
  std::ofstream(path()) << R"([{"flag":"hsts","hasOverride":true,"override":"true","dataType":"bool"},)"
                           R"({"flag":"cache","hasOverride":true,"override":"x","dataType":"time.duration"}])";
  start({});
  loadConfigOnStartup();
  EXPECT_TRUE(args::GetHSTS());
  std::string logged = log_->take();
  EXPECT_NE(logged.find("ERROR Failed to load config override " + path() +
                        ": value must be a duration (e.g. 10s) for cache"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("Configuration reloaded"), std::string::npos);

  // A broken file is one warning; the start goes on with nothing applied.
  std::ofstream(path()) << "not json";
  start({});
  loadConfigOnStartup();
  logged = log_->take();
  EXPECT_NE(logged.find("WARNING Invalid JSON in override file " + path()), std::string::npos) << logged;
}

// Two lists applied from two threads at once: the file always ends as one
// whole list, and the options match the list that was stored last.
TEST_F(OverrideConfig, ConcurrentCallsDoNotInterleave) {
  ulog::SetLogLevel(ulog::kWarning);
  auto a = list({rec("cache", "1h", "time.duration"), rec("hsts", "true", "bool")});
  auto b = list({rec("cache", "2h", "time.duration"), rec("hsts", "false", "bool"),
                 rec("api-hosts", "https://api.example.com", "string")});
  auto worker = [](const ds::ConfigList& l) {
    // Forty rounds each, so the two threads' writes and loads overlap many times.
    for (int i = 0; i < 40; i++) ASSERT_TRUE(applyConfig(l));
  };
  std::thread t1(worker, a), t2(worker, b);
  t1.join();
  t2.join();
  std::string stored = *file::ReadAll(path());
  // The file must equal one whole list, and the options checked below must match that same list.
  ASSERT_TRUE(stored == ds::EncodeConfigList(a) || stored == ds::EncodeConfigList(b)) << stored;
  bool isA = stored == ds::EncodeConfigList(a);
  EXPECT_EQ(args::GetCache(), std::chrono::hours(isA ? 1 : 2));
  EXPECT_EQ(args::GetHSTS(), isA);
}

}  // namespace
}  // namespace uiserver
