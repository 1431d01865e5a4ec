/*
 * Tests the override path end to end, using a fixture that parses the ui-server options with no
 * arguments, captures the log at info level and works in a fresh temporary directory. Most cases
 * go through apply, which writes a list with WriteOverrideConfig and loads it back with
 * LoadOverrideConfig. They then inspect getters, origins, config-set ids, the log and the file's
 * bytes. Each step drains the log with take(), so a check sees only the messages of the step
 * before it.
 */
#include "args/override.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "args/getters.h"
#include "args/testing.h"
#include "file/file.h"

namespace args {
namespace {

using testing::CapturedIo;
using testing::LogCapture;
using std::chrono::hours;

// Type is always "ui-server". HasOverride false with an empty Override models a withdrawal.
ds::Config rec(std::string flag, bool has, std::string override, std::string dataType,
               std::string setFrom = "override", int64_t configSetID = 0) {
  ds::Config c;
  c.Flag = std::move(flag);
  c.HasOverride = has;
  c.Override = std::move(override);
  c.DataType = std::move(dataType);
  c.SetFrom = std::move(setFrom);
  c.ConfigSetID = configSetID;
  c.Type = "ui-server";
  return c;
}

// Gives a present list; a default-constructed ConfigList is absent instead and encodes as null.
ds::ConfigList list(std::vector<ds::Config> v) { return ds::ConfigList(std::move(v)); }

class Override : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = &LogCapture::install();
    ulog::SetLogLevel(ulog::kInfo);
    char tmpl[] = "/tmp/override_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/override.json";
    // Parsing with no arguments puts every option at its default and records the
    // originalVal/originalFrom that withdrawals return to; take() then drops the parse messages.
    ASSERT_TRUE(parseUI({}));
    log_->take();
  }
  // Removes the temporary directory with a shell rm.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  bool parseUI(const std::vector<std::string>& a) {
    auto r = testing::parseUI(a);
    return r.result.has_value();
  }
  // WriteOverrideConfig then LoadOverrideConfig, as the program applies a list.
  OverrideLoad apply(const ds::ConfigList& records) {
    auto w = WriteOverrideConfig("ui-server", path_, records);
    // A refused write returns count 0 without loading, so the previous file and values stay.
    if (!w) return {0, w};
    return LoadOverrideConfig("ui-server", path_);
  }
  // Dereferences without a check, so it is only used with names registered for ui-server.
  Arg& arg(const char* name) { return *findArg("ui-server", name); }

  // Captures the program's own output; ChecksAndSpecialRecords uses it to show that set hooks
  // printed nothing.
  CapturedIo io_;
  LogCapture* log_;
  std::string dir_, path_;
};

TEST_F(Override, ApplyRepeatWithdraw) {
  auto l = list({rec("cache", true, "1h", "time.duration")});
  auto r = apply(l);
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(GetCache(), hours(1));
  EXPECT_EQ(arg("cache").getFrom(), "override");
  // The default 168h is replaced. Old and new values are logged in their duration text form.
  EXPECT_EQ(log_->take(), "INFO Changing setting for \"cache\": 168h0m0s -> 1h0m0s (override)\n");
  // The file holds exactly the encoded list.
  EXPECT_EQ(*file::ReadAll(path_), ds::EncodeConfigList(l));

  // The same list again: value and origin already match, so nothing is logged, yet the count is
  // still 1.
  r = apply(l);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(log_->take(), "");

  // The start-up origin was default with value 168h, and the current value differs, so the
  // withdrawal branch restores both.
  r = apply(list({rec("cache", false, "", "time.duration")}));
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(GetCache(), hours(168));
  EXPECT_EQ(arg("cache").getFrom(), "default");
  EXPECT_EQ(log_->take(), "INFO Changing setting for \"cache\": 1h0m0s -> 168h0m0s (default)\n");

  // Withdrawing returns to the start-up origin, whatever it was.
  ASSERT_TRUE(parseUI({"-cache", "2h"}));
  // The re-parse made 2h from origin argument the start-up state; this override moves the value to
  // 1h.
  ASSERT_TRUE(apply(l).result);
  // An empty DataType is harmless here because a withdrawal reads no value.
  ASSERT_TRUE(apply(list({rec("cache", false, "", "")})).result);
  EXPECT_EQ(GetCache(), hours(2));
  EXPECT_EQ(arg("cache").getFrom(), "argument");
  EXPECT_EQ(log_->take(),
            "INFO Changing setting for \"cache\": 2h0m0s -> 1h0m0s (override)\n"
            "INFO Changing setting for \"cache\": 1h0m0s -> 2h0m0s (argument)\n");
}

TEST_F(Override, ConfigSetLabelAndId) {
  // The logged label joins SetFrom and the id.
  auto r = apply(list({rec("hsts", true, "true", "bool", "configset", 12)}));
  ASSERT_TRUE(r.result);
  EXPECT_TRUE(GetHSTS());
  EXPECT_EQ(arg("hsts").getFrom(), "configset");
  EXPECT_EQ(arg("hsts").getConfigSetID(), 12);
  EXPECT_EQ(log_->take(), "INFO Changing setting for \"hsts\": false -> true (configset(12))\n");
  // A withdrawal sets the id back to 0.
  ASSERT_TRUE(apply(list({rec("hsts", false, "", "bool")})).result);
  EXPECT_FALSE(GetHSTS());
  EXPECT_EQ(arg("hsts").getConfigSetID(), 0);
}

TEST_F(Override, RefusedListsChangeNothing) {
  ASSERT_TRUE(apply(list({rec("cache", true, "1h", "time.duration")})).result);
  std::string before = *file::ReadAll(path_);
  log_->take();
  // Each record is paired with the exact message of ValidateFlag or of the option's check.
  struct Case {
    ds::Config record;
    const char* error;
  } cases[] = {
      {rec("http-port", true, "1", "int"), "http-port is not possible to override."},
      {rec("http-port", false, "", ""), "http-port is not possible to override."},
      {rec("router-name", true, "x", "string"), "\"router-name\" is not a valid flag for type ui-server"},
      {rec("log", true, "verbose", "string"),
       "\"verbose\" is not a valid logging level (error,warning,info,debug,quiet)."},
      {rec("log", true, "1", "int"), "invalid value type for log: got int64, expected string"},
      {rec("certificates", true, "3,03", "string"), "certificate ID 3 is listed more than once"},
      {rec("sso-org-hosts", true, "a", "string"), "\"a\" is not a valid host=organization mapping"},
      {rec("x-frame-options", true, "allow-from x", "string"),
       "\"allow-from x\" is not a valid x-frame-options, use deny, sameorigin or an empty value"},
  };
  for (const Case& c : cases) {
    // A good record first: the whole list is refused all the same.
    auto l = list({rec("hsts", true, "true", "bool"), c.record});
    auto r = apply(l);
    ASSERT_FALSE(r.result) << c.error;
    EXPECT_EQ(r.result.error().message(), c.error);
    // File and values are still those of the first apply, which shows the check runs before both
    // writing and applying.
    EXPECT_EQ(*file::ReadAll(path_), before);
    EXPECT_FALSE(GetHSTS());
    EXPECT_EQ(GetCache(), hours(1));
  }
  // Nothing at all was logged, because no record was applied.
  EXPECT_EQ(log_->take(), "");
}

TEST_F(Override, ChecksAndSpecialRecords) {
  // Dropped names and private-token pass and are skipped.
  auto r = apply(list({rec("accounting", true, "x", "string"), rec("private-token", true, "x", "string")}));
  ASSERT_TRUE(r.result) << r.result.error().message();
  // Count 0 shows that neither record got past the skip in LoadOverrideConfig.
  EXPECT_EQ(r.count, 0);

  // Debug passes the check; the logger itself is switched by the program.
  r = apply(list({rec("log", true, "Debug", "string")}));
  ASSERT_TRUE(r.result);
  EXPECT_EQ(GetLog(), "Debug");

  // No data type: the check sees the current value, and nothing changes.
  log_->take();
  // The next value is empty: it differs from Debug, so the change is logged as <nil>.
  // SetValForFlag then ignores the empty value, so value and origin stay as the previous apply
  // left them.
  r = apply(list({rec("log", true, "verbose", "")}));
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_EQ(GetLog(), "Debug");
  EXPECT_EQ(arg("log").getFrom(), "override");
  EXPECT_EQ(log_->take(), "INFO Changing setting for \"log\": Debug -> <nil> (override)\n");

  // The default text needs no check; set hooks do not run for overrides.
  r = apply(list({rec("x-frame-options", true, "deny", "string"), rec("csp", true, "true", "string")}));
  ASSERT_TRUE(r.result);
  r = apply(list({rec("x-frame-options", true, "true", "string")}));
  ASSERT_TRUE(r.result);
  // The text is stored as given.
  EXPECT_EQ(GetXFrameOptions(), "true");
  EXPECT_EQ(GetCSP(), "true");
  EXPECT_EQ(io_.out(), "");

  // A value of the wrong type for an option without a check is logged by
  // setVal and leaves the value; origin and id are still set.
  log_->take();
  // hsts has no check, so the int passes validation; only setVal rejects it.
  r = apply(list({rec("hsts", true, "5", "int", "configset", 3)}));
  ASSERT_TRUE(r.result);
  EXPECT_FALSE(GetHSTS());
  EXPECT_EQ(arg("hsts").getFrom(), "configset");
  EXPECT_EQ(arg("hsts").getConfigSetID(), 3);
  // This searches instead of comparing, because the log also holds the "Changing setting" line.
  EXPECT_NE(log_->take().find("ERROR Invalid Type for hsts, was: int64 expected: bool"), std::string::npos);
}

TEST_F(Override, UnreadableValueStopsPartWay) {
  auto l = list({rec("hsts", true, "true", "bool"), rec("cache", true, "soon", "time.duration"),
                 rec("compress", true, "false", "bool")});
  auto r = apply(l);
  ASSERT_FALSE(r.result);
  // The file was written, so validation passed; this message comes from GetOverride while loading.
  EXPECT_EQ(r.result.error().message(), "value must be a duration (e.g. 10s) for cache");
  // hsts, placed before the failing record, was applied. compress keeps its value instead of false
  // because its record comes after the failure.
  EXPECT_EQ(r.count, 1);
  EXPECT_TRUE(GetHSTS());
  EXPECT_TRUE(GetCompress());
  EXPECT_EQ(*file::ReadAll(path_), ds::EncodeConfigList(l));
}

TEST_F(Override, FileForms) {
  // A present empty list encodes as "[]", an absent one as "null". The absent one loads with count
  // 0.
  ASSERT_TRUE(apply(list({})).result);
  EXPECT_EQ(*file::ReadAll(path_), "[]");
  auto r = apply(ds::ConfigList());
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(*file::ReadAll(path_), "null");

  // Truncated JSON: a warning, no error and count 0.
  std::ofstream(path_) << "[{\"flag\":";
  r = LoadOverrideConfig("ui-server", path_);
  EXPECT_TRUE(r.result);
  EXPECT_EQ(r.count, 0);
  std::string logged = log_->take();
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(logged.rfind("WARNING Invalid JSON in override file " + path_, 0), 0u) << logged;

  // A string where a bool is expected is a decode error, wrapped with the path.
  std::ofstream(path_) << "[{\"flag\":\"cache\",\"hasOverride\":\"yes\"}]";
  r = LoadOverrideConfig("ui-server", path_);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message(),
            "failed to unmarshal config from file " + path_ +
                ", json: cannot unmarshal string into field Config.hasOverride of type bool");

  // Keys in any case, unknown keys ignored.
  std::ofstream(path_) << R"([{"FLAG":"cache","HASOVERRIDE":true,"Override":"5m","DataType":"time.duration","SetFrom":"override","x":1}])";
  // Keys are matched without regard to case.
  r = LoadOverrideConfig("ui-server", path_);
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_EQ(GetCache(), std::chrono::minutes(5));

  // A missing file is a read error, wrapped with the path.
  r = LoadOverrideConfig("ui-server", dir_ + "/missing.json");
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message(), "failed to read " + dir_ + "/missing.json, open " + dir_ +
                                            "/missing.json: No such file or directory");

  // A directory in place of the file: nothing can be written.
  std::string d = dir_ + "/sub/override.json";
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
  // A directory at the target path makes the file's replacement fail; the error mentions a rename.
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  auto w = WriteOverrideConfig("ui-server", d, list({}));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message().rfind("failed to create override file " + d + ", rename ", 0), 0u)
      << w.error().message();
}

TEST_F(Override, SetValForFlag) {
  // Sets all three fields directly, without any check.
  SetValForFlag("cache", Value::ofDuration(hours(2)), "override", "ui-server", 4);
  EXPECT_EQ(GetCache(), hours(2));
  EXPECT_EQ(arg("cache").getFrom(), "override");
  EXPECT_EQ(arg("cache").getConfigSetID(), 4);
  SetValForFlag("cache", Value(), "configset", "ui-server", 5);  // no value: nothing changes
  EXPECT_EQ(arg("cache").getFrom(), "override");
  // An unknown name changes nothing.
  SetValForFlag("nope", Value::ofText("x"), "override", "ui-server", 0);
  // An unknown component changes nothing either, so cache stays 2h.
  SetValForFlag("cache", Value::ofDuration(hours(3)), "override", "router", 0);
  EXPECT_EQ(GetCache(), hours(2));
}

}  // namespace
}  // namespace args
