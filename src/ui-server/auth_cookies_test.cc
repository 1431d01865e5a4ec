/*
 * Checks token-answer handling, cookie removal, hasAccessCookie and setAuthHeader against exact
 * Set-Cookie lines, gateway URLs and log text. SetUp calls resetOptions before every test, so
 * options changed with setText or setBool last only until the next test. The captured log lets
 * tests assert on debug and warning lines. Most tests compare raw header lines, while
 * TokenAnswerShapes parses them back and compares only cookie names.
 */
#include "ui-server/auth_cookies.h"

#include <gtest/gtest.h>

#include "http/testing.h"
#include "ui-server/api_testing.h"

namespace uiserver {
namespace {

using http::testing::makeRequest;
using http::testing::RecordingWriter;
using namespace uiserver::testing;

// The lines come back in the order they were added, so the expected vectors list zk-logged-in,
// zk-at and zk-rt in the order handleTokenResponse writes them.
std::vector<std::string> setCookies(RecordingWriter& w) {
  std::vector<std::string> out;
  for (auto v : w.header().values("Set-Cookie")) out.emplace_back(v);
  return out;
}

class AuthCookiesTest : public ::testing::Test {
 protected:
  // resetOptions also drains the log, so a later log_->take() holds only this test's lines.
  void SetUp() override { log_ = &resetOptions(); }
  args::testing::LogCapture* log_ = nullptr;
};

// The unknown key "user" is dropped, and so is MFAREQUIRED: it matches mfaRequired regardless of
// case but is false, so it is omitted. Only the two expiries remain in the body. The lines also
// show the defaults after a reset: Secure is set and there is no Domain.
TEST_F(AuthCookiesTest, LoginAnswerBecomesThreeCookiesAndATokenFreeBody) {
  RecordingWriter w;
  auto body = handleTokenResponse(
      w, R"({"accessToken":"AT.x-1","refreshToken":"RT","accessExpire":1781596993,"refreshExpire":1782201793,)"
         R"("user":{"name":"a"},"MFAREQUIRED":false})");
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, R"({"accessExpire":1781596993,"refreshExpire":1782201793})");
  EXPECT_EQ(setCookies(w), (std::vector<std::string>{
                               "zk-logged-in=1782201793; Path=/; Expires=Tue, 23 Jun 2026 08:03:13 GMT; Secure; "
                               "SameSite=Strict",
                               "zk-at=AT.x-1; Path=/; Expires=Tue, 16 Jun 2026 08:03:13 GMT; HttpOnly; Secure; "
                               "SameSite=Strict",
                               "zk-rt=RT; Path=/; Expires=Tue, 23 Jun 2026 08:03:13 GMT; HttpOnly; Secure; "
                               "SameSite=Strict",
                           }));
}

// The cases cover several shapes. A loginURL answer comes back byte for byte with no cookies, even
// though it holds an accessToken. "null" decodes to an empty record. A wrongly cased AccessExpire
// still matches. A null accessToken sets no cookie. A string, a fraction or "yes" in a typed field
// is an error.
TEST_F(AuthCookiesTest, TokenAnswerShapes) {
  struct Case {
    std::string in;
    std::string body;                  // "" for an error
    std::vector<std::string> cookies;  // names, in order
  };
  const std::string withLogin =
      R"({"loginURL":"https://idp.example/auth?a=1&b=2","accessToken":"x","extra":[1,2]})";
  for (const auto& tc : std::vector<Case>{
           {R"({"mfaRequired":true})", R"({"mfaRequired":true})", {}},
           {withLogin, withLogin, {}},
           {R"({"refreshToken":"r","refreshExpire":5})", R"({"refreshExpire":5})", {"zk-rt"}},
           {R"({"accessToken":"a"})", "{}", {"zk-logged-in", "zk-at"}},
           {R"({"mfaSetupRequired":true,"mfaSetupURL":"https://x/?a=1&b=<2>","mfaSetupOtpauthUrl":"otpauth://t"})",
            R"({"mfaSetupRequired":true,"mfaSetupURL":"https://x/?a=1\u0026b=\u003c2\u003e","mfaSetupOtpauthUrl":"otpauth://t"})",
            {}},
           {R"({"AccessExpire":7,"accessToken":null})", R"({"accessExpire":7})", {}},
           {"null", "{}", {}},
           {"", "", {}},
           {"{", "", {}},
           {"[]", "", {}},
           {R"({"accessExpire":"soon"})", "", {}},
           {R"({"accessExpire":1.5})", "", {}},
           {R"({"mfaRequired":"yes"})", "", {}},
       }) {
    RecordingWriter w;
    auto body = handleTokenResponse(w, tc.in);
    // An empty expected body can mark errors because the shortest successful body is "{}". An
    // error must also leave the writer's headers untouched.
    if (tc.body.empty()) {
      EXPECT_FALSE(body) << tc.in;
      EXPECT_TRUE(w.header().empty()) << tc.in;
      continue;
    }
    ASSERT_TRUE(body) << tc.in << ": " << body.error().message();
    EXPECT_EQ(*body, tc.body) << tc.in;
    std::vector<std::string> names;
    for (const auto& c : http::readSetCookies(w.header())) names.push_back(c.name);
    EXPECT_EQ(names, tc.cookies) << tc.in;
  }
}

TEST_F(AuthCookiesTest, RemovalMatchesTheSetAttributes) {
  // The leading dot of this domain is dropped in the written Domain attribute. The tail also
  // expects Max-Age=0, which removeAuthCookies requests with maxAge -1.
  setText("cookie-domain", ".example.com");
  RecordingWriter w;
  removeAuthCookies(w);
  const std::string tail = "; Path=/; Domain=example.com; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; ";
  EXPECT_EQ(setCookies(w), (std::vector<std::string>{
                               "zk-logged-in=0" + tail + "Secure; SameSite=Strict",
                               "zk-at=" + tail + "HttpOnly; Secure; SameSite=Strict",
                               "zk-rt=" + tail + "HttpOnly; Secure; SameSite=Strict",
                           }));
  // The second half shows that an expiry of 0 is still written as the epoch rather than omitted,
  // and that turning secure-cookies off removes Secure.
  setText("cookie-domain", "");
  setBool("secure-cookies", false);
  RecordingWriter w2;
  ASSERT_TRUE(handleTokenResponse(w2, R"({"accessToken":"a","accessExpire":0})"));
  EXPECT_EQ(setCookies(w2)[1], "zk-at=a; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; SameSite=Strict");
}

TEST_F(AuthCookiesTest, HostileTokensAndDomainsCannotAddAttributes) {
  // The ';' makes the domain invalid, so it is left out of every line and a warning is logged. The
  // token's CR LF and ';' are dropped and the remaining value is quoted, so there are still only
  // two lines: zk-logged-in and zk-at.
  setText("cookie-domain", "example.com; Secure=no");
  RecordingWriter w;
  ASSERT_TRUE(handleTokenResponse(w, R"({"accessToken":"a;\r\nSet-Cookie: evil=1; Domain=evil.example"})"));
  auto lines = setCookies(w);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "zk-at=\"aSet-Cookie: evil=1 Domain=evil.example\"; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; "
            "HttpOnly; Secure; SameSite=Strict");
  for (const auto& l : lines) EXPECT_EQ(l.find("Domain=example.com"), std::string::npos) << l;
  std::string logged = log_->take();
  EXPECT_NE(logged.find("leaving the Domain attribute out"), std::string::npos) << logged;
  EXPECT_NE(logged.find("dropping them"), std::string::npos) << logged;
  // hasAccessCookie still sees the one cookie that the browser would store.
  EXPECT_TRUE(hasAccessCookie(w.header()));
}

TEST_F(AuthCookiesTest, HasAccessCookie) {
  http::Headers h;
  EXPECT_FALSE(hasAccessCookie(h));
  // An empty zk-at, another cookie name, and a name that merely starts with zk-at must all be
  // ignored. Only the fourth line, which has a value, counts.
  h.add("Set-Cookie", "zk-at=; Path=/");
  h.add("Set-Cookie", "zk-rt=x; Path=/");
  h.add("Set-Cookie", "zk-atx=y");
  EXPECT_FALSE(hasAccessCookie(h));
  h.add("Set-Cookie", "zk-at=t; HttpOnly");
  EXPECT_TRUE(hasAccessCookie(h));
}

// The gateway request gets no headers here, so the header count checked later sees only what
// setAuthHeader adds.
gatewayRequest outFor(const http::Request& r) {
  gatewayRequest out;
  out.method = r.method;
  out.url = "http://gw:8080" + r.target;
  return out;
}

TEST_F(AuthCookiesTest, SetAuthHeader) {
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string wantAuth;  // "-" for none
    std::string wantURL;   // relative to the base
  };
  // This is the encoded callback expected for these requests: http scheme and host example.com, as
  // the makeRequest requests produce.
  const std::string cb = "callback=http%3A%2F%2Fexample.com%2Fapi%2Fv1%2Forgs%2F_ID_%2Fcallback";
  // Further cases: cookies are ignored on ordinary paths, and Basic auth is kept on a v2 login
  // path. The query is re-sorted and the undecodable bad=%zz pair disappears. Upper-case LOGIN
  // falls through to bearer because endsWith matches case-sensitively. The excluded path loses the
  // browser's own Authorization.
  for (const auto& tc : std::vector<Case>{
           {"/api/v1/things?x=1", {{"Cookie", "zk-at=ignored"}}, "bearer TOKEN", "/api/v1/things?x=1"},
           {"/api/v1/auth/refresh", {{"Cookie", "zk-at=a; zk-rt=R1; zk-rt=R2"}}, "refresh R1", "/api/v1/auth/refresh"},
           {"/api/v1/auth/refresh", {}, "refresh ", "/api/v1/auth/refresh"},
           {"/api/v2/cdn/auth/login", {{"Authorization", "Basic dXNlcg=="}}, "Basic dXNlcg==", "/api/v2/cdn/auth/login"},
           {"/api/v1/auth/login?z=1&a=b+c&bad=%zz", {}, "-", "/api/v1/auth/login?a=b+c&" + cb + "&z=1"},
           {"/api/v1/auth/login", {}, "-", "/api/v1/auth/login?" + cb},
           {"/api/v1/auth/login?callback=https%3A%2F%2Fmine&z=1", {}, "-",
            "/api/v1/auth/login?callback=https%3A%2F%2Fmine&z=1"},
           {"/api/v1/auth/login?callback=&z=1", {}, "-", "/api/v1/auth/login?" + cb + "&z=1"},
           {"/api/v1/cdn/auth/passwordlesslogin?t=1", {}, "-", "/api/v1/cdn/auth/passwordlesslogin?" + cb + "&t=1"},
           {"/api/v1/orgs/12/callback?code=c&state=s", {}, "-",
            "/api/v1/orgs/12/callback?" + cb + "&code=c&state=s"},
           {"/api/v1/auth/LOGIN", {}, "bearer TOKEN", "/api/v1/auth/LOGIN"},
           {"/api/public/hook", {{"Authorization", "bearer browser"}}, "-", "/api/public/hook"},
       }) {
    // The exclusion list is set before every call because resetOptions leaves it at its default.
    setText("browser-security-exclusions", "/api/public/hook");
    http::Request r = makeRequest("GET", tc.target);
    for (const auto& [n, v] : tc.headers) r.headers.add(n, v);
    gatewayRequest out = outFor(r);
    setAuthHeader(out, r, "TOKEN");
    auto auth = out.headers.get("Authorization");
    EXPECT_EQ(auth ? std::string(*auth) : "-", tc.wantAuth) << tc.target;
    EXPECT_EQ(out.url, "http://gw:8080" + tc.wantURL) << tc.target;
    // setAuthHeader may add the Authorization header at most, and nothing else.
    EXPECT_EQ(out.headers.size(), auth ? 1u : 0u) << tc.target;
  }
  std::string logged = log_->take();
  // The first message comes from the case that kept its own callback. The second comes from the
  // bare login path, which had no query.
  EXPECT_NE(logged.find("Keeping the IDP callback url from the request: https://mine"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Set IDP callback url to: http://gw:8080/api/v1/auth/login?" + cb), std::string::npos);

  // The callback names the scheme the browser used.
  http::Request r = makeRequest("POST", "/api/v1/auth/login");
  // The forwarded scheme turns the callback into https, and the host is encoded with its port.
  r.headers.add("X-Forwarded-Proto", "https");
  r.host = "ui.example.com:8443";
  gatewayRequest out = outFor(r);
  setAuthHeader(out, r, "");
  EXPECT_EQ(out.url, "http://gw:8080/api/v1/auth/login?callback=https%3A%2F%2Fui.example.com%3A8443%2Fapi%2Fv1%2F"
                     "orgs%2F_ID_%2Fcallback");
}

}  // namespace
}  // namespace uiserver
