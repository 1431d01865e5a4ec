/*
 * Unit tests for the base helpers: duration formatting and parsing plus a round trip between them,
 * the quote and forLog escaping, the ASCII text helpers, and how Wrap keeps its cause reachable
 * for kind, is and sysErrno.
 */
#include <gtest/gtest.h>

#include "base/duration.h"
#include "base/error.h"
#include "base/text.h"

using namespace std::chrono_literals;

namespace base {
namespace {

TEST(Duration, Format) {
  // Covers each unit branch of FormatDuration and the trimming of trailing fraction zeros (1250us
  // gives 1.25ms). It also covers INT64_MIN, whose magnitude does not fit in int64 and so
  // exercises the unsigned negation.
  struct { Duration d; const char* want; } cases[] = {
      {0ns, "0s"},          {750ns, "750ns"},       {1500ns, "1.5\xc2\xb5s"},
      {999us, "999\xc2\xb5s"}, {300ms, "300ms"},   {1250us, "1.25ms"},
      {1s, "1s"},           {1500ms, "1.5s"},       {60s, "1m0s"},
      {90s, "1m30s"},       {3600s, "1h0m0s"},      {2h + 45min, "2h45m0s"},
      {168h, "168h0m0s"},   {1h + 500ms, "1h0m0.5s"}, {70s, "1m10s"},
      {-1500ms, "-1.5s"},   {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(Duration, Parse) {
  // Both micro spellings parse, a bare leading or trailing dot still counts as a number, and both
  // int64 limits can be reached in nanoseconds.
  struct { const char* in; Duration want; } ok[] = {
      {"0", 0ns}, {"+0", 0ns}, {"-0", 0ns}, {"1s", 1s}, {"300ms", 300ms}, {"1.5h", 90min},
      {"2h45m", 2h + 45min}, {"1.5\xc2\xb5s", 1500ns}, {"1.5\xce\xbcs", 1500ns}, {"3us", 3us},
      {".5s", 500ms}, {"1.s", 1s}, {"-1m30s", -90s}, {"168h0m0s", 168h}, {"1ns", 1ns},
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
  };
  for (auto& c : ok) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // "1" lacks a unit, "10000000000h" overflows, and "9223372036854775808ns" is one past the
  // positive limit even though its negative counterpart parses. Surrounding spaces are rejected
  // rather than trimmed.
  const char* bad[] = {"", "-", "1", "s", ".", ".s", "1x", "1.2.3s", "abc", "10000000000h",
                       "9223372036854775808ns", "1s ", " 1s"};
  for (auto* b : bad) {
    auto r = ParseDuration(b);
    EXPECT_FALSE(r) << b;
    // The error is read only when the parse failed, so a wrongly accepted input reports one
    // failure and never touches the error of a successful result.
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
    }
  }
  EXPECT_EQ(ParseDuration("1x").error().message(), "time: unknown unit \"x\" in duration \"1x\"");
  EXPECT_EQ(ParseDuration("1").error().message(), "time: missing unit in duration \"1\"");
}

TEST(Duration, RoundTrip) {
  // Each value is formatted and parsed back. 3723004005006ns is 1h2m3.004005006s, so it covers
  // hours, minutes, seconds and a nine-digit fraction together.
  for (Duration d : {Duration(1), Duration(1234567), Duration(3723004005006), Duration(-42)}) {
    EXPECT_EQ(*ParseDuration(FormatDuration(d)), d);
  }
}

TEST(Quote, Cases) {
  struct { std::string in; const char* want; } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"\xff" "a", "\"\\xffa\""},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
      {"\xc0\x80", "\"\\xc0\\x80\""},
  };
  for (auto& c : cases) EXPECT_EQ(quote(c.in), c.want);
}

// forLog leaves printable text as it is, including empty and non-ASCII text. It quotes the whole
// string once a newline, an escape byte or an invalid byte appears.
TEST(Quote, ForLogQuotesOnlyWhatCouldForgeALine) {
  EXPECT_EQ(forLog("acme corp"), "acme corp");
  EXPECT_EQ(forLog("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(forLog(""), "");
  EXPECT_EQ(forLog("x\nINFO forged"), "\"x\\nINFO forged\"");
  EXPECT_EQ(forLog("\x1b[2J"), "\"\\x1b[2J\"");
  EXPECT_EQ(forLog("\xff"), "\"\\xff\"");
}

TEST(Text, Helpers) {
  EXPECT_EQ(trimSpace(" \t a b \r\n"), "a b");
  EXPECT_TRUE(iequals("Content-Type", "content-TYPE"));
  EXPECT_EQ(split("", ',').size(), 1u);
  EXPECT_EQ(split("a,,b", ',').size(), 3u);
  EXPECT_EQ(toUpper("http-host"), "HTTP-HOST");
}

TEST(Error, WrapKeepsCause) {
  // Wrap's outer error is Generic, so kind() and sysErrno() both come from the ENOENT cause.
  Error inner = Error::fromErrno(ENOENT, "open x");
  Error outer = Wrap("failed to load TLS cert", inner);
  EXPECT_EQ(outer.message(), "failed to load TLS cert: open x: No such file or directory");
  EXPECT_TRUE(outer.is(ErrorKind::NotExist));
  EXPECT_EQ(outer.kind(), ErrorKind::NotExist);
  EXPECT_EQ(outer.sysErrno(), ENOENT);
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "open x: No such file or directory");
}

}  // namespace
}  // namespace base
