/*
 * Pins the behaviour of the cookie code through its public functions. It checks the exact text of
 * Set-Cookie lines, dates either side of the epoch and the 1601 cutoff, and the filtering of
 * hostile values, paths and domains along with their log lines. It also checks that cookieValue
 * agrees with readCookies and that a line survives a round trip through parseSetCookie. Tests that
 * check logging read the capture with take after each case, so every case sees only its own lines.
 */
#include "http/cookie.h"

#include <gtest/gtest.h>

#include "log/log.h"
#include "log/testing.h"

namespace http {
namespace {

// Collects log lines so that the tests can see what a drop reports.
ulog::testing::LogCapture& sink() { return ulog::testing::LogCapture::install(ulog::kDebug); }

// Builds a Cookie with only name and value set; every other field keeps its default, so each test
// sets just the attributes it checks.
Cookie cookie(std::string name, std::string value) {
  Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  return c;
}

TEST(SetCookieLine, AttributesInOrder) {
  Cookie c = cookie("zk-at", "tok");
  c.path = "/";
  c.domain = ".example.com";
  // expires 0 is the epoch itself, which is above the 1601 cutoff, so Expires is written; maxAge
  // -1 appears as Max-Age=0.
  c.expires = 0;
  c.maxAge = -1;
  c.httpOnly = true;
  c.secure = true;
  c.sameSite = SameSite::Strict;
  EXPECT_EQ(setCookieLine(c),
            "zk-at=tok; Path=/; Domain=example.com; Expires=Thu, 01 Jan 1970 00:00:00 GMT; "
            "Max-Age=0; HttpOnly; Secure; SameSite=Strict");

  Cookie l = cookie("zk-sso-tried", "1");
  l.maxAge = 300;
  l.sameSite = SameSite::Lax;
  EXPECT_EQ(setCookieLine(l), "zk-sso-tried=1; Max-Age=300; SameSite=Lax");
  // An empty value still writes the "=".
  EXPECT_EQ(setCookieLine(cookie("a", "")), "a=");
}

TEST(SetCookieLine, Expires) {
  struct Case { int64_t t; std::string want; };
  // Each case is written and then read back: substr(10) skips "; Expires=", leaving only the date
  // for parseHTTPDate, which must return the same seconds.
  for (const auto& tc : std::vector<Case>{
           {1781596993, "; Expires=Tue, 16 Jun 2026 08:03:13 GMT"},
           {951782400, "; Expires=Tue, 29 Feb 2000 00:00:00 GMT"},
           {-1, "; Expires=Wed, 31 Dec 1969 23:59:59 GMT"},
           {-11644473600, "; Expires=Mon, 01 Jan 1601 00:00:00 GMT"},
           {-11644473601, ""},  // before 1601: not written
       }) {
    Cookie c = cookie("n", "v");
    c.expires = tc.t;
    EXPECT_EQ(setCookieLine(c), "n=v" + tc.want) << tc.t;
    if (!tc.want.empty()) {
      EXPECT_EQ(parseHTTPDate(tc.want.substr(10)), tc.t);
    }
  }
}

// Nothing that reaches a cookie from outside (a token of the gateway, the
// cookie-domain option) may add an attribute or a header line.
TEST(SetCookieLine, HostileInputCannotAddAttributes) {
  // Takes and ignores anything logged before this test, so the first case's log check starts from
  // nothing.
  sink().take();
  struct Case { std::string value, want; bool logged; };
  for (const auto& tc : std::vector<Case>{
           {"abc", "n=abc", false},
           {"a b", "n=\"a b\"", false},
           {"a,b", "n=\"a,b\"", false},
           {"x; Domain=evil.com", "n=\"x Domain=evil.com\"", true},
           {"x\r\nSet-Cookie: y=1", "n=\"xSet-Cookie: y=1\"", true},
           {"q\"uo\\te", "n=quote", true},
           {"caf\xc3\xa9\x7f\t", "n=caf", true},
       }) {
    EXPECT_EQ(setCookieLine(cookie("n", tc.value)), tc.want) << tc.value;
    std::string log = sink().take();
    // A case logs "dropping" exactly when some byte of the value was removed; a space or comma
    // alone only adds quotes.
    EXPECT_EQ(log.find("dropping") != std::string::npos, tc.logged) << tc.value << log;
  }

  // Each bad domain must be omitted whole and logged: "1234" for having no letter, "a..b" for an
  // empty label, "-bad.com" for a leading dash, and the rest for bytes no label may hold.
  for (std::string bad : {"evil.com; Secure", "a b.com", "ex\r\nample.com", "-bad.com",
                                 "a..b", "[::1]", "example.com,x", "1234", "ex\"ample.com"}) {
    Cookie c = cookie("n", "v");
    c.domain = bad;
    EXPECT_EQ(setCookieLine(c), "n=v") << bad;
    EXPECT_NE(sink().take().find("leaving the Domain attribute out"), std::string::npos) << bad;
  }
  // The accepted forms include an underscore label, an IPv4 literal and a label with "--" inside
  // it; only a leading dot is removed.
  for (std::string good : {"example.com", ".example.com", "my_host", "10.1.2.3", "xn--bcher-kva.example"}) {
    Cookie c = cookie("n", "v");
    c.domain = good;
    std::string d = good[0] == '.' ? good.substr(1) : good;
    EXPECT_EQ(setCookieLine(c), "n=v; Domain=" + d) << good;
  }

  Cookie p = cookie("n", "v");
  p.path = "/a;b\n";
  // "/a;b\n" loses the semicolon and the newline.
  EXPECT_EQ(setCookieLine(p), "n=v; Path=/ab");
  EXPECT_EQ(setCookieLine(cookie("bad name", "v")), "");
  EXPECT_EQ(setCookieLine(cookie("", "v")), "");
  Headers h;
  // The invalid name makes addCookie return false and leave h empty.
  EXPECT_FALSE(addCookie(h, cookie("a;b", "v")));
  EXPECT_TRUE(h.empty());
}

TEST(ReadCookies, Rfc6265Pairs) {
  Headers h;
  // Mixes leading space, a quoted value, an empty value, a bare name, a name with a quote, a value
  // with a space and a repeated name; bad"=1 and bs=a\b are expected to be skipped.
  h.add("Cookie", " zk-at=abc; zk-rt=\"quoted\" ;empty=; noeq; bad\"=1; sp=a b;zk-at=second");
  h.add("Cookie", "bs=a\\b; x=1");
  auto cs = readCookies(h);
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& c : cs) got.emplace_back(c.name, c.value);
  std::vector<std::pair<std::string, std::string>> want{
      {"zk-at", "abc"}, {"zk-rt", "quoted"}, {"empty", ""}, {"noeq", ""},
      {"sp", "a b"},    {"zk-at", "second"}, {"x", "1"}};
  EXPECT_EQ(got, want);
  // cookieValue returns the first zk-at, not the later "second".
  EXPECT_EQ(cookieValue(h, "zk-at"), "abc");
  EXPECT_EQ(cookieValue(h, "missing"), std::nullopt);
}

// cookieValue walks the lines itself; it must find what the first match of
// readCookies holds, for every name and every oddity of a Cookie line.
TEST(ReadCookies, ValueAgreesWithTheList) {
  // Each set of lines forms one request. The expected answer for every name is its first match in
  // readCookies, so the test holds exactly where the two functions agree.
  const std::vector<std::vector<std::string>> lineSets = {
      {" zk-at=abc; zk-rt=\"quoted\" ;empty=; noeq; bad\"=1; sp=a b;zk-at=second", "bs=a\\b; x=1"},
      {"zk-at=a\\b; zk-at=good"},       // an unreadable value does not hide a later one
      {"ZK-AT=upper; zk-at=lower;"},      // names are matched exactly
      {"", "  ;; ; zk-at=\"\"", "zk-at=late"},
      {"zk-at", "zk-at=x"},               // a bare name is an empty value
      {"a=1;zk-at = spaced; zk-at=tight"},
  };
  const std::vector<std::string_view> names = {"zk-at", "zk-rt", "empty", "noeq", "sp", "x", "bs", "ZK-AT",
                                               "zk-at ", "a", "missing", "", "bad\""};
  for (const auto& lines : lineSets) {
    Headers h;
    // The header is added as lower-case "cookie" to exercise the case-insensitive header match,
    // and X-Other carries a pair that must never be read.
    for (const auto& l : lines) h.add("cookie", l);
    h.add("X-Other", "zk-at=not-a-cookie");
    const auto all = readCookies(h);
    for (auto name : names) {
      std::optional<std::string> want;
      for (const auto& c : all) {
        if (c.name == name) {
          want = c.value;
          break;
        }
      }
      EXPECT_EQ(cookieValue(h, name), want) << lines[0] << " / " << name;
    }
  }
}

TEST(ParseSetCookie, RoundTrip) {
  Cookie c = cookie("zk-rt", "r t");
  c.path = "/";
  c.domain = "Example.com";
  c.expires = 1781596993;
  c.httpOnly = true;
  c.secure = true;
  c.sameSite = SameSite::Lax;
  // The value "r t" is written quoted and must come back unquoted, and the domain must come back
  // lower-cased.
  auto back = parseSetCookie(setCookieLine(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "zk-rt");
  EXPECT_EQ(back->value, "r t");
  EXPECT_EQ(back->path, "/");
  EXPECT_EQ(back->domain, "example.com");
  EXPECT_EQ(back->expires, 1781596993);
  EXPECT_TRUE(back->httpOnly && back->secure);
  EXPECT_EQ(back->sameSite, SameSite::Lax);
  // Max-Age=0 reads back as -1, the deletion marker.
  EXPECT_EQ(parseSetCookie("zk-at=x; Max-Age=0")->maxAge, -1);
  EXPECT_FALSE(parseSetCookie("novalue"));
  EXPECT_FALSE(parseSetCookie("=v"));

  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("Set-Cookie", "garbage");
  h.add("Set-Cookie", "b=2; HttpOnly");
  // The "garbage" line has no "=" and is dropped, so b is the second result.
  auto all = readSetCookies(h);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].name, "b");
}

}  // namespace
}  // namespace http
