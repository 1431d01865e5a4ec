/*
 * Tests for ui-server's option registry. They cover sources and precedence, legacy names, the
 * rewriting of arguments, command-line errors, the usage text, description wrapping, value syntax,
 * the validation and set hooks, the list parsers and the generated configuration file. Each test
 * builds a CapturedIo, optionally from an environment table, then reads what was written through
 * its out() and err(). parseUI is run many times within one test, and each run resolves every
 * option again, so a check sees only the latest run's values. The fixture's LogCapture collects
 * logged lines, and take() returns them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "args/arg.h"
#include "args/args.h"
#include "args/getters.h"
#include "args/hooks.h"
#include "args/testing.h"
#include "base/text.h"

namespace args {
namespace {

using testing::CapturedIo;
using testing::LogCapture;
using testing::parseUI;
using std::chrono::hours;
using std::chrono::seconds;

// The fixture installs the log capture before every test. arg() dereferences findArg directly, so
// its name must be a registered ui-server option.
class Args : public ::testing::Test {
 protected:
  // Calling take() once here drops whatever earlier tests logged, so a later take() in a test
  // holds only that test's lines.
  void SetUp() override { log_ = &LogCapture::install(); log_->take(); }
  Arg& arg(const char* name) { return *findArg("ui-server", name); }
  LogCapture* log_;
};

// mkstemp replaces the XXXXXX with a unique suffix and creates the file. The descriptor is closed
// at once and the content is written by path through ofstream. The caller removes the file when
// done.
std::string writeTemp(const std::string& content) {
  char path[] = "/tmp/args_test_XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  std::ofstream(path) << content;
  return path;
}

// Counts occurrences, including overlapping ones because the search resumes at p + 1: count("aaa",
// "aa") is 2.
size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
  return n;
}

// With no arguments and an empty environment, every option ends at its default and nothing is
// written. http-port resolves to 8080 while the record's own Default is 8002, so ui-server's
// componentDefaults entry is the value that counts.
TEST_F(Args, DefaultsEverywhere) {
  CapturedIo io;
  auto r = parseUI({});
  ASSERT_TRUE(r.result.has_value()) << r.result.error().message();
  EXPECT_FALSE(r.exitStatus);
  EXPECT_EQ(GetHTTPPort(), 8080);
  EXPECT_EQ(GetHTTPHost(), "0.0.0.0");
  EXPECT_EQ(GetCSP(),
            "default-src 'self'; font-src 'self' data:; script-src 'self' 'unsafe-eval'; connect-src "
            "'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline';base-uri 'self';form-action 'self'");
  EXPECT_EQ(GetXFrameOptions(), "deny");
  EXPECT_EQ(GetCache(), hours(168));
  EXPECT_EQ(GetReadTimeout(), seconds(60));
  EXPECT_EQ(GetNatsTimeout(), seconds(10));
  EXPECT_EQ(GetNatsPingOuts(), 2);
  EXPECT_EQ(GetUIHTTPSPort(), 8443);
  EXPECT_TRUE(GetCompress());
  EXPECT_TRUE(GetSecureCookies());
  EXPECT_TRUE(GetLogTimestamp());
  EXPECT_FALSE(GetTLS());
  EXPECT_EQ(GetLog(), "warning");
  EXPECT_EQ(GetUIServerBaseDir(), "/var/lib/zelkor-controller/zelkor-controller-ui-server/");
  EXPECT_EQ(GetStaticPath(), "/usr/share/zelkor-controller-ui/www/");
  EXPECT_EQ(GetUser(), "zelkor-controller");
  EXPECT_EQ(GetNatsServer(), "localhost:4222");
  // 45 is also the number of entries the usage text must list.
  EXPECT_EQ(registry().optionLists["ui-server"].size(), 45u);
  for (Arg* a : registry().optionLists["ui-server"]) {
    EXPECT_EQ(a->getFrom(), "default") << a->Name;
    EXPECT_EQ(a->originalFrom, "default") << a->Name;
    EXPECT_EQ(a->getVal(), a->originalVal) << a->Name;
  }
  EXPECT_EQ(io.out(), "");
  EXPECT_EQ(io.err(), "");
  EXPECT_EQ(findArg("ui-server", "http-port")->Default, Value::ofInt(8002));
  // operator[] inserts an empty list when "router" is absent, so this holds whether or not the
  // entry already exists.
  EXPECT_TRUE(registry().optionLists["router"].empty());
}

// Each case gives the expected value and source of http-port and log. Argument beats environment,
// which beats file, which beats default. In "both", [global] http-port 9300 beats the section's
// 9200, and the section name "UI-Server" still matches ui-server. In "section", "log=" is an empty
// item, so [global] log = info is used.
TEST_F(Args, Precedence) {
  std::string both = writeTemp("[global]\nhttp-port = 9300\n[UI-Server]\nhttp-port = 9200\nlog = error\n");
  std::string section = writeTemp("[ui-server]\nhttp-port = 9200\nlog=\n[global]\nlog = info\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int64_t port;
    const char* portFrom;
    const char* log;
    const char* logFrom;
  } cases[] = {
      {"argument over environment", {"-http-port", "9000"}, {{"ZELKOR_CONTROLLER_HTTP_PORT", "9100"}},
       9000, "argument", "warning", "default"},
      {"environment", {}, {{"ZELKOR_CONTROLLER_HTTP_PORT", "9100"}}, 9100, "environment", "warning",
       "default"},
      {"empty environment is unset", {}, {{"ZELKOR_CONTROLLER_HTTP_PORT", ""}}, 8080, "default",
       "warning", "default"},
      {"global over section", {"-config", both}, {}, 9300, "file", "error", "file"},
      {"section, empty item ignored, global", {"-config=" + section}, {}, 9200, "file", "info", "file"},
      {"environment over file", {"--config", both}, {{"ZELKOR_CONTROLLER_HTTP_PORT", "9100"}}, 9100,
       "environment", "error", "file"},
      {"legacy environment over file", {"-config", both}, {{"ZELKOR_UI_SERVER_HTTP_PORT", "9400"}},
       9400, "environment", "error", "file"},
      {"environment over legacy", {}, {{"ZELKOR_UI_SERVER_LOG", "debug"}, {"ZELKOR_CONTROLLER_LOG", "info"}},
       8080, "default", "info", "environment"},
      {"legacy name", {}, {{"ZELKOR_UI_SERVER_APP_LOG_LEVEL", "debug"}}, 8080, "default", "debug",
       "environment"},
      {"last of two arguments", {"-http-port=1", "-http-port=2"}, {}, 2, "argument", "warning", "default"},
      {"config path from environment locates nothing", {}, {{"ZELKOR_CONTROLLER_CONFIG", both}}, 8080,
       "default", "warning", "default"},
  };
  // A fresh CapturedIo per case swaps the environment. Because parseUI re-resolves everything, the
  // "empty environment is unset" case is back at 8080 after the 9100 of the case before.
  for (const Case& c : cases) {
    CapturedIo io(c.env);
    auto r = parseUI(c.args);
    ASSERT_TRUE(r.result.has_value()) << c.name << ": " << r.result.error().message();
    EXPECT_EQ(GetHTTPPort(), c.port) << c.name;
    EXPECT_EQ(arg("http-port").getFrom(), c.portFrom) << c.name;
    EXPECT_EQ(GetLog(), c.log) << c.name;
    EXPECT_EQ(arg("log").getFrom(), c.logFrom) << c.name;
  }
  // The files are removed only after all cases. A failing ASSERT returns before this point.
  std::remove(both.c_str());
  std::remove(section.c_str());
}

// A legacy variable that is used prints one WARNING on standard output. When the new variable is
// also set, the new one wins and no warning appears.
TEST_F(Args, LegacyEnvironment) {
  {
    CapturedIo io({{"ZELKOR_UI_SERVER_APP_LOG_LEVEL", "debug"}});
    ASSERT_TRUE(parseUI({}).result);
    EXPECT_EQ(io.out(),
              "WARNING: The environment variable \"ZELKOR_UI_SERVER_APP_LOG_LEVEL\" has been renamed to "
              "\"ZELKOR_CONTROLLER_LOG\", please update your configuration.\n");
  }
  {
    CapturedIo io({{"ZELKOR_UI_SERVER_APP_LOG_LEVEL", "debug"}, {"ZELKOR_CONTROLLER_LOG", "error"}});
    ASSERT_TRUE(parseUI({}).result);
    EXPECT_EQ(GetLog(), "error");
    EXPECT_EQ(io.out(), "");
  }
  // legacyEnv returns the value as text together with the variable it came from.
  // ZELKOR_UI_SERVER_NO_TLS is inverted for secure-cookies: "TRUE" gives "false", and "no", which
  // ParseBool does not accept, still gives "true".
  struct Case {
    std::map<std::string, std::string> env;
    const char* option;
    const char* value;
    const char* var;
  } cases[] = {
      {{{"ZELKOR_UI_SERVER_NO_TLS", "TRUE"}}, "secure-cookies", "false", "ZELKOR_UI_SERVER_NO_TLS"},
      {{{"ZELKOR_UI_SERVER_NO_TLS", "no"}}, "secure-cookies", "true", "ZELKOR_UI_SERVER_NO_TLS"},
      // Candidates in byte order; the first one set wins, nothing is merged.
      {{{"ZELKOR_UI_SERVER_TRUSTED_ORIGINS", "c"}, {"ZELKOR_UI_SERVER_CSRF_TRUSTED_ORIGINS", "b"}},
       "trusted-origins", "b", "ZELKOR_UI_SERVER_CSRF_TRUSTED_ORIGINS"},
      {{{"ZELKOR_UI_SERVER_CORS_ALLOWED_ORIGINS", "a"}, {"ZELKOR_UI_SERVER_CSRF_TRUSTED_ORIGINS", "b"}},
       "trusted-origins", "a", "ZELKOR_UI_SERVER_CORS_ALLOWED_ORIGINS"},
      {{{"ZELKOR_UI_SERVER_HTTP_HOST", "h"}}, "http-host", "h", "ZELKOR_UI_SERVER_HTTP_HOST"},
      {{}, "http-host", "", ""},
  };
  // Legacy variables belong to ui-server, so the same lookup for "router" finds nothing.
  for (const Case& c : cases) {
    CapturedIo io(c.env);
    auto [value, var] = legacyEnv(c.option, "ui-server");
    EXPECT_EQ(value, c.value) << c.option;
    EXPECT_EQ(var, c.var) << c.option;
    EXPECT_EQ(legacyEnv(c.option, "router").first, "");
  }
  {
    // The legacy variable reaches the option through a full parse and is recorded as
    // "environment".
    CapturedIo io({{"ZELKOR_UI_SERVER_NO_TLS", "true"}});
    ASSERT_TRUE(parseUI({}).result);
    EXPECT_FALSE(GetSecureCookies());
    EXPECT_EQ(arg("secure-cookies").getFrom(), "environment");
  }
}

// The set of defined names is every ui-server option name, passed as rewriteArgs's `defined`.
// Renamed values are collected and appended as "-new=value". The two origin flags merge into "a,b"
// in the order given. -no-tls inverts, with or without a value. A new flag given alongside its
// legacy form wins and a second WARNING explains it. Deprecated flags are dropped together with
// their value ("xyz" goes with -csrf-secret).
TEST_F(Args, RewriteArgs) {
  std::set<std::string> defined;
  for (Arg* a : registry().optionLists["ui-server"]) defined.insert(a->Name);
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
    std::string warnings;
  } cases[] = {
      {{"-csrf-trusted-origins", "a", "-cors-allowed-origins=b"},
       {"-trusted-origins=a,b"},
       "WARNING: The flag \"-csrf-trusted-origins\" has been renamed to \"-trusted-origins\", please "
       "update your configuration.\n"
       "WARNING: The flag \"-cors-allowed-origins\" has been renamed to \"-trusted-origins\", please "
       "update your configuration.\n"},
      {{"-no-tls"}, {"-secure-cookies=false"},
       "WARNING: The flag \"-no-tls\" has been renamed to \"-secure-cookies\", please update your "
       "configuration.\n"},
      {{"--no-tls=false"}, {"-secure-cookies=true"},
       "WARNING: The flag \"-no-tls\" has been renamed to \"-secure-cookies\", please update your "
       "configuration.\n"},
      {{"-no-tls", "-secure-cookies=true"}, {"-secure-cookies=true"},
       "WARNING: The flag \"-no-tls\" has been renamed to \"-secure-cookies\", please update your "
       "configuration.\n"
       "WARNING: \"-secure-cookies\" was also given, the deprecated equivalent was ignored.\n"},
      {{"-csrf-secret", "xyz", "-accounting", "-tls"}, {"-tls"},
       "WARNING: The flag \"-csrf-secret\" has been DEPRECATED and is no longer used.\n"
       "WARNING: The flag \"-accounting\" has been DEPRECATED and is no longer used.\n"},
      // Without a merge the last legacy value wins.
      {{"-app-log-level", "info", "-app-log-level=debug", "-app-cache"}, {"-cache=true", "-log=debug"},
       "WARNING: The flag \"-app-log-level\" has been renamed to \"-log\", please update your "
       "configuration.\n"
       "WARNING: The flag \"-app-log-level\" has been renamed to \"-log\", please update your "
       "configuration.\n"
       "WARNING: The flag \"-app-cache\" has been renamed to \"-cache\", please update your "
       "configuration.\n"},
      {{"stray", "-nope", "", "-"}, {"stray", "-nope", "", "-"}, ""},
      {{"-api-timeout", ""}, {"-compile-timeout="},
       "WARNING: The flag \"-api-timeout\" has been renamed to \"-compile-timeout\", please update "
       "your configuration.\n"},
  };
  for (const Case& c : cases) {
    CapturedIo io;
    EXPECT_EQ(rewriteArgs(c.in, defined, "ui-server"), c.out) << c.in[0];
    EXPECT_EQ(io.out(), c.warnings) << c.in[0];
  }
  CapturedIo io;
  // rewriteArgs for "router" has no legacy table, so the argument comes back as given.
  EXPECT_EQ(rewriteArgs({"-no-tls"}, defined, "router"), std::vector<std::string>{"-no-tls"});
}

// Legacy arguments travel through rewriting into the real options, and the merged origins keep
// their order. The value "1h" after -app-cache ends up as the -cache value and is recorded as
// "argument".
TEST_F(Args, LegacyArgumentsReachOptions) {
  CapturedIo io;
  ASSERT_TRUE(parseUI({"-csrf-trusted-origins", "https://a.example", "-cors-allowed-origins=https://b.example",
                       "-no-tls", "-app-cache", "1h"})
                  .result);
  EXPECT_EQ(GetTrustedOrigins(), "https://a.example,https://b.example");
  EXPECT_FALSE(GetSecureCookies());
  EXPECT_EQ(GetCache(), hours(1));
  EXPECT_EQ(arg("cache").getFrom(), "argument");
  // Options appended after a non-option are never seen by the parser.
  ASSERT_TRUE(parseUI({"stray", "-no-tls"}).result);
  EXPECT_TRUE(GetSecureCookies());
  ASSERT_TRUE(parseUI({"--", "-no-tls"}).result);
  EXPECT_TRUE(GetSecureCookies());
  ASSERT_TRUE(parseUI({"-http-port", "1", "stray", "-http-port", "2"}).result);
  EXPECT_EQ(GetHTTPPort(), 1);
}

// Each error returns exit status 2, and -h or --help return 0. Standard error starts with the
// message line (none for help), then "Usage of <program>:". Standard output stays empty.
// "-accounting-x" is unknown because only exact deprecated names are accepted. -h after a valid
// -tls still ends with status 0.
TEST_F(Args, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* firstLine;  // nullptr: usage only
  } cases[] = {
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-accounting-x"}, 2, "flag provided but not defined: -accounting-x"},
      {{"-http-port", "abc"}, 2, "invalid value \"abc\" for flag -http-port: parse error"},
      {{"-http-port=99999999999999999999"}, 2,
       "invalid value \"99999999999999999999\" for flag -http-port: value out of range"},
      {{"-cache", "abc"}, 2, "invalid value \"abc\" for flag -cache: parse error"},
      {{"-tls=maybe"}, 2, "invalid boolean value \"maybe\" for -tls: parse error"},
      {{"-http-port"}, 2, "flag needs an argument: -http-port"},
      {{"---x"}, 2, "bad flag syntax: ---x"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"-h"}, 0, nullptr},
      {{"--help"}, 0, nullptr},
      {{"-tls", "-h"}, 0, nullptr},
  };
  for (const Case& c : cases) {
    CapturedIo io;
    auto r = parseFlags("ui-server", "/usr/bin/ui-server", c.args);
    ASSERT_TRUE(r.exitStatus) << c.args[0];
    EXPECT_EQ(*r.exitStatus, c.status) << c.args[0];
    EXPECT_EQ(io.out(), "");
    // Only the prefix is compared, because the full option listing follows the usage header.
    std::string want = c.firstLine ? std::string(c.firstLine) + "\n" : "";
    want += "Usage of /usr/bin/ui-server:\n";
    EXPECT_EQ(io.err().substr(0, want.size()), want) << c.args[0];
  }
  // A value that starts with "-" is still the value of a non-boolean.
  CapturedIo io;
  // A value starting with "-" is still consumed as the value of a non-boolean option.
  ASSERT_TRUE(parseUI({"-http-host", "-x"}).result);
  EXPECT_EQ(GetHTTPHost(), "-x");
  // A boolean takes no separate value: "false" ends the options.
  ASSERT_TRUE(parseUI({"-tls", "false", "-http-port", "1"}).result);
  EXPECT_TRUE(GetTLS());
  EXPECT_EQ(GetHTTPPort(), 8080);
}

// Each entry line is "  -name", then a type word (strings get "string", booleans get none), then
// help lines prefixed by four spaces and a tab, an [ENV: ...] line and a default mark where one
// applies.
TEST_F(Args, UsageText) {
  CapturedIo io;
  auto r = parseFlags("ui-server", "./ui-server", {"-h"});
  const std::string& u = io.err();
  EXPECT_EQ(u.rfind("Usage of ./ui-server:\n", 0), 0u);
  // One entry per option, in ascending order of name.
  std::vector<std::string> names;
  // p points at the newline, and p + 4 skips the newline, two spaces and the dash. From "\n
  // -http-port int" this takes "http-port", ending at the space or newline.
  for (size_t p = u.find("\n  -"); p != std::string::npos; p = u.find("\n  -", p + 1)) {
    size_t end = u.find_first_of(" \n", p + 4);
    names.push_back(u.substr(p + 4, end - p - 4));
  }
  ASSERT_EQ(names.size(), 45u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.front(), "api-hosts");
  EXPECT_NE(u.find("  -http-port int\n    \t HTTP Server port.\n    \t [ENV: ZELKOR_CONTROLLER_HTTP_PORT] "
                   "(default 8080)\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -tls\n    \t Use TLS for server.\n    \t [ENV: ZELKOR_CONTROLLER_TLS]\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -cache duration\n    \t Browser cache TTL for static assets (Cache-Control max-age). 0s "
                   "disables\n    \t caching.\n    \t [ENV: ZELKOR_CONTROLLER_CACHE] (default 168h0m0s)\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -user string\n    \t User to run as.\n    \t [ENV: ZELKOR_CONTROLLER_USER] (default "
                   "\"zelkor-controller\")\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -nats-token string\n    \t NATS token for authentication.\n    \t [ENV: "
                   "ZELKOR_CONTROLLER_NATS_TOKEN]\n"),
            std::string::npos);
  // Only three booleans carry a default mark, all true.
  EXPECT_EQ(count(u, "(default true)"), 3u);
  EXPECT_EQ(count(u, "(default false)"), 0u);
  for (const char* b : {"compress", "secure-cookies", "log-timestamp"}) {
    size_t p = u.find(std::string("  -") + b + "\n");
    ASSERT_NE(p, std::string::npos) << b;
    // The search is bounded by the next entry's start, so each "(default true)" is attributed to
    // the option it belongs to.
    size_t next = u.find("\n  -", p + 1);
    EXPECT_NE(u.substr(p, next - p).find("(default true)"), std::string::npos) << b;
  }
  // Every help line starts with a space and stays within the wrap width.
  size_t lines = 0;
  // Each tab starts a help line, and the line is the text after the tab up to the newline. It
  // begins with a space because wrapDescription puts one before each word. ENV lines are exempt
  // from the width check. 74 is the 73-column limit plus that leading space. With 45 options, each
  // having at least one description line and one ENV line, a count above 90 requires at least one
  // wrapped description, such as cache's.
  for (size_t p = u.find("\t"); p != std::string::npos; p = u.find("\t", p + 1)) {
    size_t end = u.find('\n', p);
    std::string line = u.substr(p + 1, end - p - 1);
    EXPECT_EQ(line[0], ' ') << line;
    if (line.find("[ENV:") == std::string::npos) {
      EXPECT_LE(line.size(), 74u) << line;
    }
    lines++;
  }
  EXPECT_GT(lines, 90u);
}

// Runs of spaces and tabs collapse to single spaces. The line limit is 74 characters counting the
// leading space. " a " plus 71 x's is exactly 74 and stays on one line. " " plus 72 x's plus " y"
// would be 75, so "y" breaks onto a new line. A 73-character word alone on its line fits. Empty
// input gives empty output, with no space.
TEST_F(Args, WrapDescription) {
  EXPECT_EQ(wrapDescription("a  b\tc"), " a b c");
  std::string word72(72, 'x');
  EXPECT_EQ(wrapDescription(word72 + " y"), " " + word72 + "\n y");
  std::string word73(73, 'x');
  EXPECT_EQ(wrapDescription("a " + std::string(71, 'x')), " a " + std::string(71, 'x'));
  EXPECT_EQ(wrapDescription("a " + word73), " a\n " + word73);
  EXPECT_EQ(wrapDescription(""), "");
  CapturedIo io;
  ASSERT_TRUE(parseUI({}).result);
  // After parsing, Descr holds the wrapped text with the ENV line appended, while shortDescr keeps
  // the registered one-line form.
  EXPECT_EQ(arg("trusted-proxy-cidrs").Descr,
            " Comma-separated list of trusted proxy CIDRs (e.g.\n"
            " 10.0.0.0/8,192.168.0.0/16). When a request arrives from an address in\n"
            " this list, the client IP is taken from X-Forwarded-For (skipping\n"
            " addresses that are themselves trusted proxies). Empty (default) makes\n"
            " X-Forwarded-For fully untrusted.\n"
            " [ENV: ZELKOR_CONTROLLER_TRUSTED_PROXY_CIDRS]");
  EXPECT_EQ(arg("http-host").shortDescr, "HTTP Server IP/host.");
}

// ParseInteger accepts 0x, 0o and 0b prefixes in either case, a leading 0 for octal, a sign, and
// underscores only between digits or right after a prefix ("0x_ff" is 255, "1__0" fails). On
// overflow it stores the clamped limit and reports "value out of range". On a parse error it
// stores 0 over the initial -1.
TEST_F(Args, ValueSyntax) {
  struct Case {
    const char* text;
    int64_t want;
    const char* error;
  } cases[] = {
      {"0x1F", 31, nullptr},   {"0X1f", 31, nullptr},   {"0o17", 15, nullptr},
      {"017", 15, nullptr},    {"0b101", 5, nullptr},   {"1_000", 1000, nullptr},
      {"0x_ff", 255, nullptr}, {"-0x10", -16, nullptr}, {"+7", 7, nullptr},
      {"0", 0, nullptr},       {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"9223372036854775808", INT64_MAX, "value out of range"},
      {"-9223372036854775809", INT64_MIN, "value out of range"},
      {"_1", 0, "parse error"},  {"1__0", 0, "parse error"}, {"1_", 0, "parse error"},
      {"08", 0, "parse error"},  {"", 0, "parse error"},     {"+", 0, "parse error"},
      {"0x", 0, "parse error"},  {"1.5", 0, "parse error"},  {" 1", 0, "parse error"},
  };
  for (const Case& c : cases) {
    int64_t v = -1;
    auto err = ParseInteger(c.text, &v);
    EXPECT_EQ(v, c.want) << c.text;
    EXPECT_EQ(err.value_or("ok"), c.error ? c.error : "ok") << c.text;
  }
  // Only these exact spellings convert. Mixed case such as "tRUE", leading blanks and "yes" do
  // not.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  for (const char* bad : {"yes", "tRUE", "", " true"}) EXPECT_FALSE(ParseBool(bad)) << bad;

  // Environment values that do not convert are taken silently as the
  // conversion leaves them.
  CapturedIo io({{"ZELKOR_CONTROLLER_CACHE", "abc"},
                 {"ZELKOR_CONTROLLER_HTTPS_PORT", "99999999999999999999"},
                 {"ZELKOR_CONTROLLER_COMPRESS", "yes"},
                 {"ZELKOR_CONTROLLER_NATS_PING_OUTS", "0x10"}});
  ASSERT_TRUE(parseUI({}).result);
  EXPECT_EQ(GetCache(), seconds(0));
  EXPECT_EQ(GetUIHTTPSPort(), INT64_MAX);
  EXPECT_FALSE(GetCompress());
  EXPECT_EQ(GetNatsPingOuts(), 16);
  EXPECT_EQ(io.out(), "");
  EXPECT_EQ(io.err(), "");
}

// An empty text for an option with a non-empty default fails with "Missing parameter: <name> ()".
// csp, x-frame-options and api-hosts accept empty text.
TEST_F(Args, MissingParameter) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"-http-host", ""}, "Missing parameter: http-host ()"},
      {{"-user="}, "Missing parameter: user ()"},
      {{"-csp="}, nullptr},
      {{"-x-frame-options", ""}, nullptr},
      {{"-api-hosts="}, nullptr},
  };
  for (const Case& c : cases) {
    CapturedIo io;
    auto r = parseUI(c.args);
    if (c.error) {
      ASSERT_FALSE(r.result) << c.args[0];
      EXPECT_EQ(r.result.error().message(), c.error);
    } else {
      EXPECT_TRUE(r.result) << c.args[0] << ": " << r.result.error().message();
    }
  }
  CapturedIo io({{"ZELKOR_CONTROLLER_GROUP", ""}});
  // An empty environment variable counts as unset, so group keeps its default and does not fail
  // the start.
  EXPECT_TRUE(parseUI({}).result);  // an empty environment value is no value
}

// For accepted cases, both val and originalVal hold the adjusted value, so the set hooks run
// before originalVal is taken. The level check accepts "DEBUG" but keeps it as given. "TRUE" for
// x-frame-options becomes "deny" and "False" becomes empty; each prints a WARNING that quotes the
// value in lower case. "TRUE" for csp becomes kDefaultCSP. certificates keeps its raw text, and
// the IDs are only checked: "3,03" repeats ID 3.
TEST_F(Args, Hooks) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
    const char* option;
    const char* value;
    const char* warning;
  } cases[] = {
      {{"-log", "DEBUG"}, nullptr, "log", "DEBUG", ""},
      {{"-log", "verbose"},
       "\"verbose\" is not a valid logging level (error,warning,info,debug,quiet).", nullptr, nullptr, ""},
      {{"-x-frame-options", "SAMEORIGIN"}, nullptr, "x-frame-options", "SAMEORIGIN", ""},
      {{"-x-frame-options", "TRUE"}, nullptr, "x-frame-options", "deny",
       "WARNING: \"true\" as a value of -x-frame-options is deprecated, -x-frame-options now takes the "
       "header value itself.\n"},
      {{"-x-frame-options", "False"}, nullptr, "x-frame-options", "",
       "WARNING: \"false\" as a value of -x-frame-options is deprecated, use an empty value to disable "
       "the header.\n"},
      {{"-x-frame-options", "allow-from x"},
       "\"allow-from x\" is not a valid x-frame-options, use deny, sameorigin or an empty value", nullptr,
       nullptr, ""},
      {{"-csp", "False"}, nullptr, "csp", "",
       "WARNING: \"false\" as a value of -csp is deprecated, use an empty value to disable the header.\n"},
      {{"-csp", "TRUE"}, nullptr, "csp", kDefaultCSP,
       "WARNING: \"true\" as a value of -csp is deprecated, -csp now takes the policy itself.\n"},
      {{"-csp", ""}, nullptr, "csp", "", ""},
      {{"-certificates", " 3, 7 ,,12 "}, nullptr, "certificates", " 3, 7 ,,12 ", ""},
      {{"-certificates", "3,03"}, "certificate ID 3 is listed more than once", nullptr, nullptr, ""},
      {{"-sso-org-hosts", "portal1=a,PORTAL1=b"}, "host \"portal1\" is mapped more than once", nullptr,
       nullptr, ""},
      // Checks run before any adjustment: a bad log level stops the start
      // before the csp warning is printed.
      {{"-csp", "true", "-log", "x"}, "\"x\" is not a valid logging level (error,warning,info,debug,quiet).",
       nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    CapturedIo io;
    auto r = parseUI(c.args);
    if (c.error) {
      ASSERT_FALSE(r.result) << c.args[0];
      EXPECT_EQ(r.result.error().message(), c.error);
    } else {
      ASSERT_TRUE(r.result) << c.args[0] << ": " << r.result.error().message();
      EXPECT_EQ(arg(c.option).getVal(), Value::ofText(c.value)) << c.args[1];
      EXPECT_EQ(arg(c.option).originalVal, Value::ofText(c.value)) << c.args[1];
      EXPECT_EQ(arg(c.option).getFrom(), "argument");
    }
    EXPECT_EQ(io.out(), c.warning) << c.args[0];
  }
  // A file that repeats a certificate id fails the start as well.
  CapturedIo io({{"ZELKOR_CONTROLLER_CERTIFICATES", "5,5"}});
  // Here the repeated ID comes from ZELKOR_CONTROLLER_CERTIFICATES, so the duplicate check applies
  // to environment values as well as arguments.
  auto r = parseUI({});
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message(), "certificate ID 5 is listed more than once");
}

// Unlike ParseInteger, only plain decimal with an optional "+" is accepted. "0x10", "1_0" and an
// overflowing number are all rejected as "not a valid certificate ID". Blank text gives an empty
// list, and "03" equals 3.
TEST(Parsers, CertificateIDs) {
  struct Case {
    const char* text;
    std::vector<int64_t> want;
    const char* error;
  } cases[] = {
      {"3, 7 ,,12", {3, 7, 12}, nullptr},
      {"", {}, nullptr},
      {"  ", {}, nullptr},
      {"+5", {5}, nullptr},
      {"3,03", {}, "certificate ID 3 is listed more than once"},
      {"0", {}, "certificate ID must be a positive number, got 0"},
      {"-4", {}, "certificate ID must be a positive number, got -4"},
      {"4x", {}, "\"4x\" is not a valid certificate ID"},
      {"+", {}, "\"+\" is not a valid certificate ID"},
      {"0x10", {}, "\"0x10\" is not a valid certificate ID"},
      {"1_0", {}, "\"1_0\" is not a valid certificate ID"},
      {"9223372036854775808", {}, "\"9223372036854775808\" is not a valid certificate ID"},
      {"9223372036854775807", {INT64_MAX}, nullptr},
  };
  for (const Case& c : cases) {
    auto r = ParseCertificateIDs(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// Blanks around "=" and around items are trimmed and empty items are skipped. Each host is
// normalised before duplicates are checked, so "PORTAL1" collides with "portal1". The error quotes
// the trimmed item. A missing host, a missing organization or a missing "=" is refused.
TEST(Parsers, SSOOrgHosts) {
  struct Case {
    const char* text;
    std::map<std::string, std::string> want;
    const char* error;
  } cases[] = {
      {"Portal1:443 = acme", {{"portal1", "acme"}}, nullptr},
      {" a.example.com.=x , [::1]:8443=y,,", {{"a.example.com", "x"}, {"::1", "y"}}, nullptr},
      {"", {}, nullptr},
      {"portal1=acme,PORTAL1=beta", {}, "host \"portal1\" is mapped more than once"},
      {"portal1=", {}, "\"portal1=\" is not a valid host=organization mapping"},
      {"=acme", {}, "\"=acme\" is not a valid host=organization mapping"},
      {" portal1 ", {}, "\"portal1\" is not a valid host=organization mapping"},
  };
  for (const Case& c : cases) {
    auto r = ParseSSOOrgHosts(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
  // A single colon separates a port, even an empty one ("host:" gives "host"). A bare address with
  // several colons ("a:b:c", "::1") is left whole.
  struct Host {
    const char* in;
    const char* out;
  } hosts[] = {
      {"Portal1:8443", "portal1"}, {"portal1.", "portal1"}, {"  PORTAL1  ", "portal1"},
      {"[::1]:443", "::1"},       {"[::1]", "::1"},       {"::1", "::1"},
      {"host:", "host"},          {"a:b:c", "a:b:c"},     {"", ""},
  };
  for (const Host& h : hosts) EXPECT_EQ(normalizeSSOHost(h.in), h.out) << h.in;
}

// Both the stored keys and the queried host are normalised, so "PORTAL1:8443" finds the entry
// given as "Portal1:443". A later parse with defaults empties the mapping.
TEST_F(Args, SSOOrgForHost) {
  CapturedIo io;
  ASSERT_TRUE(parseUI({"-sso-org-hosts", "Portal1:443 = acme"}).result);
  EXPECT_EQ(SSOOrgForHost("PORTAL1:8443"), "acme");
  EXPECT_EQ(SSOOrgForHost("other"), "");
  ASSERT_TRUE(parseUI({}).result);
  EXPECT_EQ(SSOOrgForHost("portal1"), "");
}

// After two header comment lines and "[ui-server]", each written option appears as "#
// description", "name = value" and a blank line. The entry count is 42, which is the 45 options
// minus version, config and generate-config, whose absence is checked below. "\n\n# " counts every
// entry after the first, and "]\n# " counts the first. nats-token is written empty despite its
// value "secret". The duration 90m is written as 1h30m0s.
TEST_F(Args, GenerateConfig) {
  CapturedIo io({{"ZELKOR_CONTROLLER_NATS_TOKEN", "secret"}, {"ZELKOR_CONTROLLER_HTTP_HOST", "127.0.0.1"}});
  ASSERT_TRUE(parseUI({"-generate-config", "-cache", "90m"}).result);
  const std::string& out = io.out();
  std::string head =
      "# Arguments that supports override via API will have highest precedence,\n"
      "# then arguments given to the binary followed by environment variables and last from the "
      "configuration file.\n"
      "[ui-server]\n"
      "# HTTP Server IP/host.\n"
      "http-host = 127.0.0.1\n"
      "\n"
      "# HTTP Server port.\n"
      "http-port = 8080\n"
      "\n";
  EXPECT_EQ(out.substr(0, head.size()), head);
  EXPECT_EQ(count(out, "\n\n# ") + count(out, "]\n# "), 42u);
  EXPECT_EQ(count(out, " = "), 42u);
  EXPECT_NE(out.find("\ncache = 1h30m0s\n"), std::string::npos);
  EXPECT_NE(out.find("\nnats-token = \n"), std::string::npos);
  EXPECT_NE(out.find("\ncompress = true\n"), std::string::npos);
  EXPECT_NE(out.find("\nnats-ping-outs = 2\n"), std::string::npos);
  EXPECT_EQ(out.find("version ="), std::string::npos);
  EXPECT_EQ(out.find("\nconfig ="), std::string::npos);
  EXPECT_EQ(out.find("generate-config ="), std::string::npos);
  EXPECT_TRUE(base::endsWith(out, "\nlog-timestamp = true\n\n"));

  // The output is a configuration file that gives the same values back.
  std::string path = writeTemp(out);
  CapturedIo again;
  ASSERT_TRUE(parseUI({"-config", path}).result);
  EXPECT_EQ(GetCache(), std::chrono::minutes(90));
  EXPECT_EQ(GetHTTPHost(), "127.0.0.1");
  EXPECT_EQ(GetCSP(), kDefaultCSP);
  EXPECT_EQ(arg("cache").getFrom(), "file");
  std::remove(path.c_str());

  // generate-config set only from the environment becomes true but prints nothing.
  CapturedIo envOnly({{"ZELKOR_CONTROLLER_GENERATE_CONFIG", "true"}});
  ASSERT_TRUE(parseUI({}).result);
  EXPECT_TRUE(GetGenConfigFile());
  EXPECT_EQ(envOnly.out(), "");
}

// A line without "=" logs exactly one WARNING and the start still succeeds with defaults. A
// missing file likewise logs a WARNING carrying the open error.
TEST_F(Args, BrokenConfigFileWarnsOnce) {
  std::string path = writeTemp("[ui-server]\nhttp-port\n");
  CapturedIo io;
  ASSERT_TRUE(parseUI({"-config", path}).result);
  EXPECT_EQ(GetHTTPPort(), 8080);
  std::string logged = log_->take();
  EXPECT_EQ(count(logged, "\n"), 1u) << logged;
  EXPECT_EQ(logged.rfind("WARNING No valid key-value separator found here: http-port", 0), 0u) << logged;
  std::remove(path.c_str());
  ASSERT_TRUE(parseUI({"-config", "/nonexistent/ui.ini"}).result);
  logged = log_->take();
  EXPECT_EQ(logged.rfind("WARNING open /nonexistent/ui.ini: No such file or directory", 0), 0u) << logged;
}

// argc 0 with a null argv parses like no arguments. An unknown component has no options, so any
// flag fails with status 2, and an empty program name gives "Usage:" without "of".
TEST_F(Args, NoProgramName) {
  CapturedIo io;
  EXPECT_TRUE(ParseFlags("ui-server", 0, nullptr));
  EXPECT_EQ(GetHTTPPort(), 8080);
  // Unknown components have no options and accept no arguments.
  auto r = parseFlags("nope", "", {"-http-port", "1"});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(io.err(), "flag provided but not defined: -http-port\nUsage:\n");
}

// An int option takes int64 and int32 values as int. A uint64 value and an empty Value leave it
// unchanged without logging. Text and duration options log an ERROR for a value of any other type
// and keep their value: "1h" as text does not change cache, and an empty Value logs "<nil>". That
// makes two ERROR lines in total.
TEST_F(Args, SetValCoercion) {
  CapturedIo io;
  ASSERT_TRUE(parseUI({}).result);
  Arg& port = arg("http-port");
  port.setVal(Value::ofInt64(9));
  EXPECT_EQ(port.getVal(), Value::ofInt(9));
  port.setVal(Value::ofInt32(10));
  EXPECT_EQ(port.getVal(), Value::ofInt(10));
  port.setVal(Value::ofUint64(11));  // ignored silently
  port.setVal(Value());
  EXPECT_EQ(port.getVal(), Value::ofInt(10));
  Arg& cache = arg("cache");
  cache.setVal(Value::ofText("1h"));
  EXPECT_EQ(cache.getVal(), Value::ofDuration(hours(168)));
  Arg& host = arg("http-host");
  host.setVal(Value());
  EXPECT_EQ(host.getVal(), Value::ofText("0.0.0.0"));
  std::string logged = log_->take();
  EXPECT_NE(logged.find("ERROR Invalid Type for cache, was: string expected: time.Duration"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("ERROR Invalid Type for http-host, was: <nil> expected: string"), std::string::npos);
  EXPECT_EQ(count(logged, "ERROR "), 2u);
}

}  // namespace
}  // namespace args
