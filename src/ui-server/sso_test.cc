/*
 * Tests the single sign-on flow against a RecordingWriter. The state-cookie codec and the
 * authorization-URL check are called directly. The handler runs through serve(), with fakeStarter
 * answering start requests and a fakeGateway behind the apiHandler taking the code exchange. The
 * SsoTest fixture resets options in SetUp, points api-hosts at one gateway, turns secure cookies
 * off and primes the starter with a provider answer, so each case changes only what it needs. A
 * fresh handler is built for each request with a fixed clock, which makes the cookies' Expires
 * text exact.
 */
#include "ui-server/sso.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/text.h"
#include "http/cookie.h"
#include "http/testing.h"
#include "ui-server/api_testing.h"

namespace uiserver {
namespace {

using http::testing::makeRequest;
using http::testing::RecordingWriter;
using namespace uiserver::testing;

// Every handler in the fixture reads this clock, so setLine can expect Expires to be httpDate(kNow
// + 300), the handler's 300-second cookie lifetime.
constexpr int64_t kNow = 1'000'000'000;  // Sun, 09 Sep 2001 01:46:40 GMT

// Stands in for the controller: records each start and answers with `answer`.
class fakeStarter : public ssoStarter {
 public:
  boost::asio::awaitable<base::Result<ds::UIServerSSOResponse>> ssoStart(std::string org,
                                                                        std::string callback) override {
    // Each start is recorded before it is answered. StartOutcomes can then compare calls with its
    // asked list, which stays empty wherever start returns before reaching the controller: no org,
    // the loop guard, or a null bus.
    calls.emplace_back(org, callback);
    co_return answer;
  }
  std::vector<std::pair<std::string, std::string>> calls;
  // Copied out on every call; SetUp sets it to idp(), and cases overwrite it before serving.
  base::Result<ds::UIServerSSOResponse> answer;
};

// A controller answer that has an identity provider, with org id 7. That 7 reappears in the state
// cookie ("7:..."), in the log lines ("blue(7)") and in the gateway path
// "/api/v1/orgs/7/callback".
ds::UIServerSSOResponse idp(std::string loginURL = "https://idp.example/auth?client=ui", std::string token = "tok") {
  ds::UIServerSSOResponse r;
  r.OrgID = 7;
  r.HasIDP = true;
  r.LoginURL = std::move(loginURL);
  r.StateToken = std::move(token);
  return r;
}

// SuccessfulExchange expects this body to become the cookies zk-at=AT, zk-rt=RT and
// zk-logged-in=2100000000, which is the refresh expiry.
constexpr const char* kTokens =
    R"({"accessToken":"AT","refreshToken":"RT","accessExpire":2000000000,"refreshExpire":2100000000})";

// The gateway of these tests hands out tokens unless a case says otherwise.
std::shared_ptr<fakeGateway> tokenGateway() {
  auto gw = std::make_shared<fakeGateway>();
  // The answer ignores the seenCall it is given; ExchangeFailures replaces it case by case.
  gw->answer = [](const seenCall&) { return fakeGateway::reply(200, kTokens); };
  return gw;
}

// Keeps the Set-Cookie lines in the order they were written. Tests compare whole vectors, so both
// count and order are checked.
std::vector<std::string> setCookies(const RecordingWriter& w) {
  std::vector<std::string> out;
  for (auto v : w.sentHeaders().values("Set-Cookie")) out.emplace_back(v);
  return out;
}

// The exact line setCookie writes with secure-cookies off and no cookie-domain: Path "/", Expires
// at kNow + 300, Max-Age=300, HttpOnly, SameSite=Lax.
std::string setLine(std::string_view name, std::string_view value) {
  return fmt::format("{}={}; Path=/; Expires={}; Max-Age=300; HttpOnly; SameSite=Lax", name, value,
                     http::httpDate(kNow + 300));
}
// clearCookie's maxAge of -1 shows up here as Max-Age=0, with no Expires.
std::string clearLine(std::string_view name) { return fmt::format("{}=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax", name); }

class SsoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The returned capture is what expectLog searches. Options set here hold for every case until
    // a test changes them.
    log_ = &resetOptions();
    setText("api-hosts", "http://gw:8080");
    setBool("secure-cookies", false);
    // Every test starts from an answer that reaches the provider; cases that want another outcome
    // overwrite it.
    starter_->answer = idp();
  }

  std::unique_ptr<ssoHandler> handler(bool withBus = true) {
    // Without the bus the handler gets a null starter, so ssoStart fails with "NATS is not
    // enabled" and the starter is never called.
    return std::make_unique<ssoHandler>(withBus ? starter_ : nullptr, api_, [] { return kNow; });
  }
  // A new handler per request is enough because the handler keeps no per-browser state; only the
  // cookies carry the flow from start to callback.
  RecordingWriter serve(http::Request r, bool withBus = true) {
    auto h = handler(withBus);
    RecordingWriter w;
    http::testing::serve(*h, w, r);
    return w;
  }
  static http::Request get(std::string target, std::string cookie = "") {
    http::Request r = makeRequest("GET", std::move(target));
    // An empty cookie argument means the request has no Cookie header at all, not an empty one.
    if (!cookie.empty()) r.headers.add("Cookie", cookie);
    return r;
  }
  // Asserts that the log holds `line` at `level` ("DEBUG", "INFO", ...).
  void expectLog(std::string_view level, std::string_view line) {
    // Matches "LEVEL text" as a substring anywhere in the captured text, so a case may give only
    // the start of a longer line.
    std::string text = log_->take();
    EXPECT_NE(text.find(fmt::format("{} {}", level, line)), std::string::npos) << "want: " << line << "\nlog:\n"
                                                                              << text;
  }

  args::testing::LogCapture* log_ = nullptr;
  std::shared_ptr<fakeStarter> starter_ = std::make_shared<fakeStarter>();
  std::shared_ptr<fakeGateway> gw_ = tokenGateway();
  // Built on gw_, so every code exchange the handler proxies shows up in gw_->calls.
  std::shared_ptr<apiHandler> api_ = std::make_shared<apiHandler>(gw_, gw_, std::vector<helpers::IPPrefix>{});
};

TEST(SsoState, EncodingAndDecoding) {
  // Form escaping turns " " into "+", ":" into "%3A", "/" into "%2F" and "ü" into its UTF-8 bytes
  // "%C3%BC", and leaves "~-_." as they are. Because of that, the first two colons always delimit
  // the fields.
  EXPECT_EQ(encodeSSOState(7, "blue team", "a:b:c"), "7:blue+team:a:b:c");
  EXPECT_EQ(encodeSSOState(12, "x:y/ü~-_.", "t"), "12:x%3Ay%2F%C3%BC~-_.:t");

  // The token keeps every ":" after the second one; the org is unescaped.
  auto s = decodeSSOState("7:blue+team:a:b:c");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->orgID, 7);
  EXPECT_EQ(s->org, "blue team");
  EXPECT_EQ(s->token, "a:b:c");
  auto back = decodeSSOState(encodeSSOState(12, "x:y/ü", "::"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->org, "x:y/ü");
  EXPECT_EQ(back->token, "::");
  // parseDecimal strips one "+" before from_chars. A "-" right after it is refused explicitly,
  // which is why "+-7" below fails.
  ASSERT_TRUE(decodeSSOState("+9:b:t"));  // the number reader takes a sign
  EXPECT_EQ(decodeSSOState("+9:b:t")->orgID, 9);

  struct Case { std::string text, error; };
  // Traces: "7:blue" has a single ":", so the second search gives npos. "0x7" stops from_chars at
  // "x". " 7" fails because from_chars skips no whitespace. Twenty digits overflow int64_t. "%4"
  // is a cut-off escape. "7::x" decodes to an empty org.
  for (const auto& tc : std::vector<Case>{
           {"", "no state cookie"},
           {"7", "malformed state cookie"},
           {"7:blue", "malformed state cookie"},
           {"0:blue:x", R"(malformed org id in state cookie: "0")"},
           {"-7:blue:x", R"(malformed org id in state cookie: "-7")"},
           {"+-7:blue:x", R"(malformed org id in state cookie: "+-7")"},
           {"0x7:blue:x", R"(malformed org id in state cookie: "0x7")"},
           {":blue:x", R"(malformed org id in state cookie: "")"},
           {" 7:blue:x", R"(malformed org id in state cookie: " 7")"},
           {"99999999999999999999:blue:x", R"(malformed org id in state cookie: "99999999999999999999")"},
           {"7:bl%zzue:x", R"(malformed org in state cookie: "bl%zzue")"},
           {"7:%4:x", R"(malformed org in state cookie: "%4")"},
           {"7::x", "incomplete state cookie"},
           {"7:blue:", "incomplete state cookie"},
       }) {
    auto r = decodeSSOState(tc.text);
    ASSERT_FALSE(r) << tc.text;
    EXPECT_EQ(r.error().message(), tc.error) << tc.text;
  }
}

TEST(SsoAuthURL, OnlyHttpAndHttps) {
  // The scheme is compared without regard to case, so any mix of upper and lower case passes.
  for (std::string ok : {"https://idp.example/auth?x=1&y=%2F", "HTTP://IDP.EXAMPLE:8443/", "hTTpS://idp/"}) {
    EXPECT_TRUE(checkAuthURL(ok)) << ok;
  }
  // None of these hold control bytes, so the scheme pre-check decides. "", "/login",
  // "//idp.example/auth" and "idp.example/auth" hit a "/" or end before any ":". "javascript" and
  // "ftp" are not web schemes. The "%0a" is only an escape, not a raw newline.
  for (std::string bad : {"javascript:alert(document.cookie)", "JavaScript://idp/%0aalert(1)", "", "/login",
                          "//idp.example/auth", "ftp://idp.example/", "data:text/html,x", "idp.example/auth"}) {
    auto r = checkAuthURL(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), fmt::format("authorization url {} is not http(s)", base::quote(bad)));
  }
  // The parser's own refusals: a header-splitting URL, a broken escape.
  for (std::string bad : {"https://idp.example/\r\nSet-Cookie: x=1", "https://idp.example/%zz", "https://idp:x/"}) {
    auto r = checkAuthURL(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message().find("is not http(s)"), std::string::npos) << r.error().message();
  }
}

TEST_F(SsoTest, StartOutcomes) {
  // The host cases show that the mapping ignores letter case, the port and a trailing dot
  // ("PORTAL.example.:8443" gives green), and that a bracketed IPv6 host with a port is matched.
  setText("sso-org-hosts", "portal.example=green, [::1]=red");
  ds::UIServerSSOResponse noIDP;
  noIDP.OrgID = 7;
  struct Case {
    std::string name;
    http::Request req;
    base::Result<ds::UIServerSSOResponse> answer;
    bool bus;
    std::string location, level, log;
    std::vector<std::pair<std::string, std::string>> asked;  // what the controller was asked
  };
  // The callback URL is built from r.host as given, so the asked URL keeps the host's original
  // case, trailing dot and port.
  auto onHost = [](std::string host, std::string target = "/sso", std::string cookie = "") {
    http::Request r = get(std::move(target), std::move(cookie));
    r.host = std::move(host);
    return r;
  };
  const std::string cb = "http://example.com/sso/callback";
  // "org=blue&org=red" asks for blue, so the first value counts. An empty zk-sso-tried is not an
  // attempt, because start only checks for a non-empty value. The loop guard adds sso=none, while
  // controller failures, no provider and a refused URL carry only the org.
  std::vector<Case> cases{
      {"no org, no mapping", get("/sso"), idp(), true, "/login", "DEBUG",
       R"(SSO request without an org and no organization mapped for host "example.com", sending the user to the login screen)",
       {}},
      {"empty org parameter", get("/sso?org="), idp(), true, "/login", "DEBUG", "SSO request without an org", {}},
      {"loop guard", get("/sso?org=blue", "zk-sso-tried=1"), idp(), true, "/login?org=blue&sso=none", "DEBUG",
       R"(SSO already attempted for org "blue", sending the user to the login screen)", {}},
      {"loop guard, mapped org", onHost("PORTAL.example:8443", "/sso", "zk-sso-tried=1"), idp(), true, "/login?org=green&sso=none",
       "DEBUG", R"(SSO already attempted for org "green")", {}},
      {"controller error", get("/sso?org=blue"), base::Fail("timeout waiting for reply on subject v1.uiserver.sso"),
       true, "/login?org=blue", "INFO",
       R"(Cannot start SSO for org "blue": timeout waiting for reply on subject v1.uiserver.sso)",
       {{"blue", cb}}},
      {"bus off", get("/sso?org=blue"), idp(), false, "/login?org=blue", "INFO",
       R"(Cannot start SSO for org "blue": NATS is not enabled)", {}},
      {"no identity provider", get("/sso?org=blue"), noIDP, true, "/login?org=blue", "DEBUG",
       R"(Org "blue" has no identity provider, sending the user to the login screen)", {{"blue", cb}}},
      {"javascript: URL", get("/sso?org=blue"), idp("javascript:alert(1)"), true, "/login?org=blue", "ERROR",
       R"x(Refusing the authorization URL for org "blue": authorization url "javascript:alert(1)" is not http(s))x",
       {{"blue", cb}}},
      {"unparsable URL", get("/sso?org=blue"), idp("https://idp/\nx"), true, "/login?org=blue", "ERROR",
       R"(Refusing the authorization URL for org "blue": )", {{"blue", cb}}},
      {"identity provider", get("/sso?org=blue&org=red"), idp(), true, "https://idp.example/auth?client=ui",
       "DEBUG", "Starting SSO for org blue(7)", {{"blue", cb}}},
      {"org from the host", onHost("PORTAL.example.:8443"), idp(), true, "https://idp.example/auth?client=ui",
       "DEBUG", "Starting SSO for org green(7)", {{"green", "http://PORTAL.example.:8443/sso/callback"}}},
      {"org from an IPv6 host", onHost("[::1]:80"), idp(), true, "https://idp.example/auth?client=ui", "DEBUG",
       "Starting SSO for org red(7)", {{"red", "http://[::1]:80/sso/callback"}}},
      {"query wins over host", onHost("portal.example", "/sso?org=blue"), idp(), true,
       "https://idp.example/auth?client=ui", "DEBUG", "Starting SSO for org blue(7)",
       {{"blue", "http://portal.example/sso/callback"}}},
      {"an empty tried cookie is no attempt", get("/sso?org=blue", "zk-sso-tried="), idp(), true,
       "https://idp.example/auth?client=ui", "DEBUG", "Starting SSO for org blue(7)", {{"blue", cb}}},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    starter_->calls.clear();
    starter_->answer = tc.answer;
    auto w = serve(tc.req, tc.bus);
    EXPECT_EQ(w.status(), 302);
    EXPECT_EQ(w.sentHeaders().value("Location"), tc.location);
    EXPECT_EQ(w.sentHeaders().value("Cache-Control"), "no-store");
    EXPECT_EQ(w.body(), "");
    EXPECT_EQ(starter_->calls, tc.asked);
    // Only a redirect to the provider sets cookies, exactly the two sign-on ones; every other
    // outcome sets none.
    bool reached = tc.location.starts_with("https://idp");
    EXPECT_EQ(setCookies(w).size(), reached ? 2u : 0u);
    expectLog(tc.level, tc.log);
  }
}

TEST_F(SsoTest, StartSetsTheTwoCookies) {
  starter_->answer = idp("https://idp.example/a", "s:t:u");
  http::Request r = get("/sso?org=blue+team");
  r.headers.add("X-Forwarded-Proto", "https");
  auto w = serve(r);
  EXPECT_EQ(w.sentHeaders().value("Location"), "https://idp.example/a");
  EXPECT_EQ(setCookies(w), (std::vector<std::string>{setLine("zk-sso-tried", "1"),
                                                      setLine("zk-sso-state", "7:blue+team:s:t:u")}));
  ASSERT_EQ(starter_->calls.size(), 1u);
  EXPECT_EQ(starter_->calls[0], std::make_pair(std::string("blue team"), std::string("https://example.com/sso/callback")));
  expectLog("DEBUG", "Starting SSO for org blue team(7)");

  // Domain and Secure follow the same options as the token cookies.
  setText("cookie-domain", ".ui.example");
  setBool("secure-cookies", true);
  w = serve(get("/sso?org=blue"));
  EXPECT_EQ(setCookies(w)[0], fmt::format("zk-sso-tried=1; Path=/; Domain=ui.example; Expires={}; Max-Age=300; "
                                          "HttpOnly; Secure; SameSite=Lax",
                                          http::httpDate(kNow + 300)));

  // The org is carried form-encoded on the way to the login screen too.
  starter_->answer = base::Fail("not connected to the controller");
  // "blue%20team" and "blue+team" both decode to "blue team" and come back re-encoded as
  // "blue+team".
  w = serve(get("/sso?org=blue%20team"));
  EXPECT_EQ(w.sentHeaders().value("Location"), "/login?org=blue+team");
  w = serve(get("/sso?org=blue+team", "zk-sso-tried=1"));
  EXPECT_EQ(w.sentHeaders().value("Location"), "/login?org=blue+team&sso=none");
}

TEST_F(SsoTest, OnlyGetAndHead) {
  // Lower-case "get" is refused because the method comparison is exact. POST also carries a body
  // naming an org, and is still refused.
  for (std::string m : {"POST", "PUT", "DELETE", "OPTIONS", "get"}) {
    for (std::string path : {"/sso?org=blue", "/sso/callback?code=c&state=tok"}) {
      auto w = serve(makeRequest(m, path, m == "POST" ? "org=blue" : ""));
      EXPECT_EQ(w.status(), 405) << m << " " << path;
      EXPECT_EQ(w.sentHeaders().value("Allow"), "GET, HEAD");
      EXPECT_EQ(w.sentHeaders().value("Cache-Control"), "no-store");
      EXPECT_EQ(w.body(), "method not allowed\n");
      EXPECT_FALSE(w.sentHeaders().has("Set-Cookie"));
    }
  }
  // The 405 comes before routing, so neither the controller nor the gateway is reached by any of
  // these methods.
  EXPECT_TRUE(starter_->calls.empty());
  EXPECT_TRUE(gw_->calls.empty());

  // HEAD takes the same path as GET, all the way to the provider redirect.
  auto w = serve(makeRequest("HEAD", "/sso?org=blue"));
  EXPECT_EQ(w.status(), 302);
  EXPECT_EQ(w.sentHeaders().value("Location"), "https://idp.example/auth?client=ui");
}

TEST_F(SsoTest, CallbackOutcomes) {
  // Both cookies; the state names org 7, "blue team" and token "s:t".
  const std::string good = "zk-sso-tried=1; zk-sso-state=7:blue+team:s:t";
  struct Case {
    std::string name, target, cookie, location, level, log;
    int gatewayCalls;
  };
  // No case reaches the exchange. Undecodable states give sso=none with no org, since the org is
  // unknown. error is checked before code. The comparison uses the first state value, so
  // "state=x&state=s:t" mismatches, and a missing state compares "" with "s:t".
  std::vector<Case> cases{
      {"no state cookie", "/sso/callback?code=c&state=s:t", "zk-sso-tried=1", "/login?sso=none", "INFO",
       "SSO callback without a usable state cookie: no state cookie", 0},
      {"empty state cookie", "/sso/callback?code=c&state=s:t", "zk-sso-state=", "/login?sso=none", "INFO",
       "SSO callback without a usable state cookie: no state cookie", 0},
      {"id not positive", "/sso/callback?code=c&state=x", "zk-sso-state=0:blue:x", "/login?sso=none", "INFO",
       R"(SSO callback without a usable state cookie: malformed org id in state cookie: "0")", 0},
      {"two pieces", "/sso/callback?code=c&state=x", "zk-sso-state=7:blue", "/login?sso=none", "INFO",
       "SSO callback without a usable state cookie: malformed state cookie", 0},
      {"empty org", "/sso/callback?code=c&state=x", "zk-sso-state=7::x", "/login?sso=none", "INFO",
       "SSO callback without a usable state cookie: incomplete state cookie", 0},
      {"empty token", "/sso/callback?code=c&state=", "zk-sso-state=7:blue:", "/login?sso=none", "INFO",
       "SSO callback without a usable state cookie: incomplete state cookie", 0},
      {"bad org escape", "/sso/callback?code=c&state=x", "zk-sso-state=7:%G1:x", "/login?sso=none", "INFO",
       R"(SSO callback without a usable state cookie: malformed org in state cookie: "%G1")", 0},
      {"identity provider error", "/sso/callback?error=access_denied&error_description=User+said+no&state=s:t",
       good, "/login?org=blue+team&sso=none", "DEBUG",
       "IDP did not authenticate a user for org blue team: access_denied (User said no)", 0},
      {"error wins over a code", "/sso/callback?error=x&code=c&state=s:t", good, "/login?org=blue+team&sso=none",
       "DEBUG", "IDP did not authenticate a user for org blue team: x ()", 0},
      {"no code", "/sso/callback?state=s:t&code=", good, "/login?org=blue+team&sso=none", "INFO",
       "SSO callback for org blue team without a code", 0},
      {"state differs by one byte", "/sso/callback?code=c&state=s:u", good, "/login?org=blue+team&sso=none",
       "WARNING", "SSO callback for org blue team with a state that does not match this browser", 0},
      {"state missing", "/sso/callback?code=c", good, "/login?org=blue+team&sso=none", "WARNING",
       "SSO callback for org blue team with a state that does not match this browser", 0},
      {"state only of the first value", "/sso/callback?code=c&state=x&state=s:t", good,
       "/login?org=blue+team&sso=none", "WARNING",
       "SSO callback for org blue team with a state that does not match this browser", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    size_t before = gw_->calls.size();
    auto w = serve(get(tc.target, tc.cookie));
    EXPECT_EQ(w.status(), 302);
    EXPECT_EQ(w.sentHeaders().value("Location"), tc.location);
    EXPECT_EQ(w.sentHeaders().value("Cache-Control"), "no-store");
    // The state is gone after any return; the loop guard stays.
    EXPECT_EQ(setCookies(w), std::vector<std::string>{clearLine("zk-sso-state")});
    EXPECT_EQ(gw_->calls.size() - before, static_cast<size_t>(tc.gatewayCalls));
    expectLog(tc.level, tc.log);
  }
}

TEST_F(SsoTest, SuccessfulExchange) {
  // "s%3At" decodes to "s:t", which matches the cookie's token. The code "C+1%2F2" decodes to "C
  // 1/2" and is re-encoded to the same text in the gateway query. session_state is not passed on.
  http::Request r = get("/sso/callback?state=s%3At&code=C+1%2F2&session_state=zzz",
                        "zk-sso-tried=1; zk-sso-state=7:blue+team:s:t; zk-at=old");
  r.host = "ui.example:8443";
  // The browser's Authorization must not reach the gateway; the want list below checks that.
  r.headers.add("Authorization", "Bearer from-the-browser");
  r.headers.add("X-Forwarded-Proto", "https");
  auto w = serve(r);

  EXPECT_EQ(w.status(), 302);
  EXPECT_EQ(w.sentHeaders().value("Location"), "/login/sso");
  EXPECT_EQ(w.sentHeaders().values("Location").size(), 1u);
  EXPECT_EQ(w.sentHeaders().value("Cache-Control"), "no-store");
  EXPECT_FALSE(w.sentHeaders().has("Content-Type"));
  EXPECT_EQ(w.body(), "");
  auto lines = setCookies(w);
  // Five lines: the handler's two clears come first (state at entry, tried after success), then
  // the three token cookies copied from the held gateway answer.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], clearLine("zk-sso-state"));
  EXPECT_EQ(lines[1], clearLine("zk-sso-tried"));
  EXPECT_TRUE(lines[2].starts_with("zk-logged-in=2100000000; ")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("zk-at=AT; ")) << lines[3];
  EXPECT_TRUE(lines[4].starts_with("zk-rt=RT; ")) << lines[4];

  // One GET to the gateway, built only from the state cookie and the code.
  ASSERT_EQ(gw_->calls.size(), 1u);
  const auto& c = gw_->calls[0];
  EXPECT_EQ(c.method, "GET");
  EXPECT_EQ(c.url,
            "http://gw:8080/api/v1/orgs/7/callback?callback=https%3A%2F%2Fui.example%3A8443%2Fsso%2Fcallback"
            "&code=C+1%2F2&state=s%3At");
  EXPECT_EQ(c.body, "");
  // These two entries are all the gateway sees. Neither the browser's Authorization nor its Cookie
  // header, old zk-at included, is forwarded.
  std::vector<http::Headers::Entry> want{{"X-Requested-With", "Zelkor-Controller-UI-Server"},
                                         {"X-Forwarded-For", "192.0.2.1"}};
  EXPECT_EQ(c.headers.entries(), want);

  std::string log = log_->take();
  EXPECT_NE(log.find("DEBUG SSO login for org blue team(7) done, redirecting to /login/sso"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Proxy start for"), std::string::npos);
}

// Every outcome ends on sso=denied. The status column is what the held writer reports and
// ssoExchange logs: 401 passed through, 302 without an access cookie when tokens are missing, and
// 500 or 504 from the proxy's own failures.
TEST_F(SsoTest, ExchangeFailures) {
  const std::string cookie = "zk-sso-tried=1; zk-sso-state=7:blue:tok";
  struct Case {
    std::string name;
    std::function<base::Result<gatewayResponse>()> answer;
    std::string hosts, proxyLine;
    int status;
  };
  std::vector<Case> cases{
      {"code refused", [] { return fakeGateway::reply(401, R"({"error":"bad code"})"); }, "http://gw:8080", "", 401},
      {"no tokens", [] { return fakeGateway::reply(200, R"({"loginURL":"https://idp/again"})"); }, "http://gw:8080",
       "INFO IDP callback /api/v1/orgs/7/callback returned no tokens", 302},
      {"only a refresh token", [] { return fakeGateway::reply(200, R"({"refreshToken":"R"})"); }, "http://gw:8080",
       "INFO IDP callback /api/v1/orgs/7/callback returned no tokens", 302},
      {"not a token record", [] { return fakeGateway::reply(200, "<html>"); }, "http://gw:8080",
       "ERROR Error handling IDP callback: ", 500},
      {"gateway down", [] { return base::Result<gatewayResponse>(base::Fail("connection refused")); },
       "http://gw:8080", "ERROR Proxy request failed for GET http://gw:8080/api/v1/orgs/7/callback?", 500},
      {"gateway too slow",
       [] { return base::Result<gatewayResponse>(base::Fail("deadline", base::ErrorKind::Timeout)); },
       "http://gw:8080", "ERROR Proxy request failed for GET", 504},
      {"no gateway configured", nullptr, "", "ERROR No api-hosts configured; cannot proxy GET /api/v1/orgs/7/callback?",
       500},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A null answer keeps the previous one, but with api-hosts empty the gateway is never called.
    if (tc.answer) gw_->answer = [a = tc.answer](const seenCall&) { return a(); };
    setText("api-hosts", tc.hosts);
    auto w = serve(get("/sso/callback?code=c&state=tok", cookie));
    EXPECT_EQ(w.status(), 302);
    EXPECT_EQ(w.sentHeaders().value("Location"), "/login?org=blue&sso=denied");
    EXPECT_EQ(w.sentHeaders().value("Cache-Control"), "no-store");
    EXPECT_EQ(w.body(), "");
    // Nothing of the held answer reaches the browser; the loop guard stays.
    EXPECT_EQ(setCookies(w), std::vector<std::string>{clearLine("zk-sso-state")});
    EXPECT_FALSE(w.sentHeaders().has("Content-Type"));
    std::string log = log_->take();
    std::string ours = fmt::format("INFO SSO token exchange for org 7 produced no session (status {})", tc.status);
    EXPECT_NE(log.find(ours), std::string::npos) << log;
    // The proxy's own account of the failure is kept. (Lines of different
    // levels go through different queues, so their order in the output is
    // not the order of the calls.)
    if (!tc.proxyLine.empty()) {
      EXPECT_NE(log.find(tc.proxyLine), std::string::npos) << log;
    }
  }
}

TEST_F(SsoTest, ExchangeRotatesHosts) {
  // Each exchange draws api.host() once, so three callbacks go to gw1, gw2 and gw1 in turn.
  setText("api-hosts", "http://gw1, http://gw2");
  for (int i = 0; i < 3; i++) serve(get("/sso/callback?code=c&state=tok", "zk-sso-state=7:blue:tok"));
  ASSERT_EQ(gw_->calls.size(), 3u);
  EXPECT_TRUE(gw_->calls[0].url.starts_with("http://gw1/api/v1/orgs/7/callback?"));
  EXPECT_TRUE(gw_->calls[1].url.starts_with("http://gw2/api/v1/orgs/7/callback?"));
  EXPECT_TRUE(gw_->calls[2].url.starts_with("http://gw1/api/v1/orgs/7/callback?"));
}

TEST(SsoHelpers, ToLoginAndCookieValue) {
  struct Case { std::string org, sso, location; };
  for (const auto& tc : std::vector<Case>{{"", "", "/login"},
                                          {"blue", "", "/login?org=blue"},
                                          {"", "none", "/login?sso=none"},
                                          {"blue team&x=1", "denied", "/login?org=blue+team%26x%3D1&sso=denied"}}) {
    RecordingWriter w;
    ssoHandler::toLogin(w, tc.org, tc.sso);
    EXPECT_EQ(w.status(), 302);
    EXPECT_EQ(w.sentHeaders().value("Location"), tc.location);
  }
  http::Request r = makeRequest("GET", "/sso");
  r.headers.add("Cookie", "a=1; zk-sso-tried=first");
  // Two Cookie headers both hold zk-sso-tried; the value found first, in header order, is the one
  // returned.
  r.headers.add("Cookie", "zk-sso-tried=second");
  EXPECT_EQ(ssoHandler::cookieValue(r, "zk-sso-tried"), "first");
  EXPECT_EQ(ssoHandler::cookieValue(r, "missing"), "");
  EXPECT_EQ(ssoHandler::cookieValue(r, ""), "");
}

}  // namespace
}  // namespace uiserver
