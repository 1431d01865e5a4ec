/*
 * Checks the API proxy end to end against fake gateways. Each test builds browser requests and
 * runs them through an apiHandler on a RecordingWriter, then compares the recorded status,
 * headers, body and log lines with the calls the fake gateway saw. SetUp resets all options and
 * the log capture and points api-hosts at one host. Tests change options between calls with
 * setText and setBool, which the handler reads at each call. gw_ answers through its answer
 * callback, insecure_ is only checked for its call count, and the pattern and scheme tests call
 * the free functions directly.
 */
#include "ui-server/api.h"

#include <zlib.h>

#include <functional>

#include <gtest/gtest.h>

#include "http/testing.h"
#include "ui-server/api_testing.h"
#include "ui-server/auth_cookies.h"

namespace uiserver {
namespace {

using http::testing::makeRequest;
using http::testing::RecordingWriter;
using namespace uiserver::testing;

// Builds a gateway answer; headers are added in the given order.
gatewayResponse answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  gatewayResponse r;
  r.status = status;
  r.body = std::move(body);
  for (const auto& [n, v] : headers) r.headers.add(n, v);
  return r;
}

// Decodes one gzip stream (15 + 16 selects the gzip wrapper) into a buffer sized generously for
// test bodies; anything that does not end the stream in one call gives "<not gzip>", so a
// comparison fails readably.
std::string gunzip(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  std::string out(in.size() * 20 + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<not gzip>";
}

// Set-Cookie values in order, as owned strings for comparison.
std::vector<std::string> setCookies(const http::Headers& h) {
  std::vector<std::string> out;
  for (auto v : h.values("Set-Cookie")) out.emplace_back(v);
  return out;
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = &resetOptions();
    setText("api-hosts", "http://gw1:8080");
  }

  // trusted goes to the handler as it is; the default trusts no proxy.
  std::shared_ptr<apiHandler> handler(std::vector<helpers::IPPrefix> trusted = {}) {
    return std::make_shared<apiHandler>(gw_, insecure_, std::move(trusted));
  }
  // Without h a fresh handler serves the request, so its host counter starts at zero; pass h to
  // keep rotation state across calls.
  RecordingWriter serve(http::Request r, apiHandler* h = nullptr) {
    auto own = handler();
    RecordingWriter w;
    http::testing::serve(h ? *h : *own, w, r);
    return w;
  }
  // The default cookie carries the login token TOKEN, which later checks find in the Authorization
  // header.
  static http::Request withCookie(http::Request r, std::string cookie = "zk-at=TOKEN") {
    r.headers.add("Cookie", cookie);
    return r;
  }

  args::testing::LogCapture* log_ = nullptr;
  std::shared_ptr<fakeGateway> gw_ = std::make_shared<fakeGateway>();
  std::shared_ptr<fakeGateway> insecure_ = std::make_shared<fakeGateway>();
};

// Each row states whether the path matches the organisation log-in, impersonation and callback
// patterns; the segment after /api/ may hold any character but "/", yet must not be empty.
TEST(ApiPatterns, Table) {
  struct Case { std::string path; bool org, imp, idp; };
  for (const auto& tc : std::vector<Case>{
           {"/api/v1/cdn/orgs/12", true, false, false},
           {"/api/x y/cdn/orgs/0", true, false, false},
           {"/api//cdn/orgs/12", false, false, false},
           {"/api/v1/cdn/orgs/12/", false, false, false},
           {"/api/v1/cdn/orgs/1a", false, false, false},
           {"/api/v1/auth/impersonate/org/77", false, true, false},
           {"/api/v1/cdn/auth/impersonate/org/stop", false, true, false},
           {"/api/v2/auth/impersonate/org/77", false, false, false},
           {"/api/v1/auth/impersonate/org/", false, false, false},
           {"/api/v1/auth/impersonate/org/stopp", false, false, false},
           {"/api/v1/orgs/5/callback", false, false, true},
           {"/api/v3/cdn/orgs/5/callback", false, false, true},
           {"/api/v1/x/orgs/5/callback", false, false, false},
           {"/api/v1/orgs/5/callback/", false, false, false},
           {"/api/v1/orgs//callback", false, false, false},
       }) {
    EXPECT_EQ(matchesOrgLogin(tc.path), tc.org) << tc.path;
    EXPECT_EQ(matchesImpersonate(tc.path), tc.imp) << tc.path;
    EXPECT_EQ(matchesIdpCallback(tc.path), tc.idp) << tc.path;
  }
  // select-org is matched by suffix; the GET below fails on its method even though its path
  // matches a log-in pattern.
  auto post = makeRequest("POST", "/api/v1/auth/select-org");
  EXPECT_TRUE(isLoginToOrgEndpoint(post));
  auto get = makeRequest("GET", "/api/v1/cdn/orgs/3");
  EXPECT_FALSE(isLoginToOrgEndpoint(get));
}

TEST_F(ApiTest, AuthenticationGate) {
  // Exclusions are compared with the whole path, so /api/v1/public passes and /api/v1/public/1
  // does not.
  setText("browser-security-exclusions", "/api/v1/public");
  struct Case { std::string target; std::string cookie; bool proxied; };
  // An empty zk-at value, or only other cookies, counts as no login; public paths match by suffix,
  // so a v9 login path passes too.
  for (const auto& tc : std::vector<Case>{
           {"/api/v1/things", "", false},
           {"/api/v1/things", "zk-at=", false},
           {"/api/v1/things", "zk-rt=r; other=1", false},
           {"/api/v1/things", "zk-at=T", true},
           {"/api/v1/public", "", true},
           {"/api/v1/public/1", "", false},
           {"/api/v9/cdn/auth/login", "", true},
           {"/api/v1/auth/logout", "", true},
           {"/api/v1/auth/refresh", "", true},
           {"/api/v1/auth/whoami", "", true},
           {"/api/v1/cdn/auth/passwordlesslogin", "", true},
           {"/api/v1/auth/impersonate/org/stop", "", true},
           {"/api/v1/orgs/3/callback", "", true},
           {"/api/v1/cdn/orgs/3", "", false},  // log-in to an organisation needs a login
       }) {
    // The gateway's call count tells whether the request went through.
    size_t before = gw_->calls.size();
    http::Request r = makeRequest("GET", tc.target);
    if (!tc.cookie.empty()) r.headers.add("Cookie", tc.cookie);
    auto w = serve(std::move(r));
    EXPECT_EQ(gw_->calls.size() - before, tc.proxied ? 1u : 0u) << tc.target << " " << tc.cookie;
    if (tc.proxied) continue;
    EXPECT_EQ(w.status(), 401);
    EXPECT_EQ(w.body(), "{\"error\":\"Authentication required\"}\n");
    EXPECT_EQ(w.sentHeaders().value("Content-Type"), "application/json");
  }
  // The refusal is logged with method and target.
  EXPECT_NE(log_->take().find("API call without authentication: GET /api/v1/things"), std::string::npos);

  // The excluded path goes out without any Authorization.
  serve(makeRequest("GET", "/api/v1/public"));
  EXPECT_FALSE(gw_->calls.back().headers.has("Authorization"));
}

TEST_F(ApiTest, GatewayRequestIsExactlyBuilt) {
  // The query keeps its escapes and repeated keys in the URL sent on.
  http::Request r = withCookie(makeRequest("POST", "/api/v1/items?z=%2f&a=1&a=0&q=%E2%9C%93", R"({"n":1})"),
                               "zk-at=T0K; zk-rt=R");
  // Browser headers, a spoofed X-Forwarded-For among them, must all be dropped.
  for (auto [n, v] : std::vector<std::pair<std::string, std::string>>{
           {"Content-Type", "application/json"},
           {"Accept", "application/json"},
           {"Accept-Encoding", "gzip, br"},
           {"X-Forwarded-For", "6.6.6.6"},
           {"X-Requested-With", "XMLHttpRequest"},
           {"User-Agent", "test"},
           {"Origin", "http://example.com"}}) {
    r.headers.add(n, v);
  }
  auto w = serve(std::move(r));
  ASSERT_EQ(gw_->calls.size(), 1u);
  const auto& c = gw_->calls[0];
  EXPECT_EQ(c.method, "POST");
  EXPECT_EQ(c.url, "http://gw1:8080/api/v1/items?z=%2f&a=1&a=0&q=%E2%9C%93");
  EXPECT_EQ(c.body, R"({"n":1})");
  // Exactly three headers in this order: X-Forwarded-For is the remote address makeRequest gives,
  // and Authorization comes from zk-at; zk-rt plays no part here.
  std::vector<http::Headers::Entry> want{{"X-Requested-With", "Zelkor-Controller-UI-Server"},
                                         {"X-Forwarded-For", "192.0.2.1"},
                                         {"Authorization", "bearer T0K"}};
  EXPECT_EQ(c.headers.entries(), want);
  EXPECT_NE(log_->take().find("Proxy start for: POST http://gw1:8080/api/v1/items?z=%2f&a=1&a=0&q=%E2%9C%93"),
            std::string::npos);

  // api-tls-allow-insecure picks the other client, per call.
  setBool("api-tls-allow-insecure", true);
  serve(withCookie(makeRequest("GET", "/api/v1/x")));
  // Only the insecure fake sees the second call.
  EXPECT_EQ(insecure_->calls.size(), 1u);
  EXPECT_EQ(gw_->calls.size(), 1u);
}

TEST_F(ApiTest, ClientAddress) {
  // One handler trusts this prefix; rows with trust false use a handler that trusts nothing.
  auto trusted = *helpers::ParseTrustedProxyCIDRs("10.0.0.0/8");
  auto h = handler(trusted);
  struct Case { std::string remote, xff, want; bool trust; };
  // An untrusting handler ignores the header even from a proxy address; a trusted proxy yields the
  // entry before a trusted one; an IPv4-mapped remote counts as inside the IPv4 prefix; an outside
  // IPv6 remote is used bare, without brackets or port; an empty header leaves the remote address.
  for (const auto& tc : std::vector<Case>{
           {"192.0.2.9:4000", "1.2.3.4", "192.0.2.9", false},
           {"10.0.0.5:4000", "1.2.3.4", "10.0.0.5", false},
           {"10.0.0.5:4000", "1.2.3.4, 10.9.9.9", "1.2.3.4", true},
           {"[::ffff:10.0.0.5]:4000", "1.2.3.4", "1.2.3.4", true},
           {"[2001:db8::1]:4000", "1.2.3.4", "2001:db8::1", true},
           {"10.0.0.5:4000", "", "10.0.0.5", true},
       }) {
    http::Request r = makeRequest("GET", "/api/v1/x");
    r.remoteAddr = tc.remote;
    if (!tc.xff.empty()) r.headers.add("X-Forwarded-For", tc.xff);
    EXPECT_EQ((tc.trust ? h : handler())->clientIP(r), tc.want) << tc.remote << " " << tc.xff;
  }
}

// The handler is reused, so its counter runs across the four calls.
TEST_F(ApiTest, HostRotation) {
  auto h = handler();
  // Spaces are trimmed and the empty piece between the commas is skipped, leaving three hosts; the
  // fourth draw wraps to the first.
  setText("api-hosts", " http://a:1, http://b:2 ,,http://c:3");
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    serve(withCookie(makeRequest("GET", "/api/v1/x")), h.get());
    got.push_back(gw_->calls.back().url);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"http://a:1/api/v1/x", "http://b:2/api/v1/x", "http://c:3/api/v1/x",
                                           "http://a:1/api/v1/x"}));
  std::string lines = log_->take();
  EXPECT_NE(lines.find("Proxy start for: GET http://c:3/api/v1/x"), std::string::npos);

  // An override applies at the next draw.
  setText("api-hosts", "http://only:9");
  // A single host is returned without touching the counter.
  EXPECT_EQ(h->host(), "http://only:9");
  setText("api-hosts", " , ");
  // Blank text gives no host, so serve answers 500 and logs the target with no base.
  EXPECT_EQ(h->host(), "");
  auto w = serve(withCookie(makeRequest("GET", "/api/v1/x?y=1")), h.get());
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "{\"error\":\"Internal server error\"}\n");
  EXPECT_NE(log_->take().find("No api-hosts configured; cannot proxy GET /api/v1/x?y=1"), std::string::npos);

  // A host the URL check rejects fails before any call, and the log line names the full URL.
  setText("api-hosts", "http://bad host");
  w = serve(withCookie(makeRequest("GET", "/api/v1/x")), h.get());
  EXPECT_EQ(w.status(), 500);
  EXPECT_NE(log_->take().find("Cannot create proxy request for GET http://bad host/api/v1/x: "), std::string::npos);
}

TEST_F(ApiTest, PassThroughAndCompression) {
  // big sits exactly at the 1024-byte threshold, small one byte below it.
  std::string big(1024, 'a'), small(1023, 'b');
  gw_->answer = [&](const seenCall& c) -> base::Result<gatewayResponse> {
    if (c.url.ends_with("/big")) return answer(200, big, {{"Content-Type", "text/html"}, {"X-Query-Count", "42"}});
    if (c.url.ends_with("/small")) return answer(200, small);
    return answer(418, R"({"message":"teapot"})",
                  {{"Set-Cookie", "gw=1"}, {"Cache-Control", "max-age=9"}, {"Location", "/x"}, {"ETag", "\"e\""}});
  };
  auto gz = [&](std::string target, std::string ae) {
    http::Request r = withCookie(makeRequest("GET", target));
    if (!ae.empty()) r.headers.add("Accept-Encoding", ae);
    return serve(std::move(r));
  };
  // gzip is found inside the list despite its lower quality value.
  auto w = gz("/api/v1/big", "deflate, gzip;q=0.5");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sentHeaders().value("Content-Encoding"), "gzip");
  EXPECT_EQ(w.sentHeaders().values("Vary"), std::vector<std::string_view>{"Accept-Encoding"});
  EXPECT_EQ(w.sentHeaders().value("Content-Type"), "application/json");
  // X-Query-Count passes; the gateway's text/html type is replaced by JSON.
  EXPECT_EQ(w.sentHeaders().value("X-Query-Count"), "42");
  EXPECT_EQ(gunzip(w.body()), big);

  w = gz("/api/v1/small", "gzip");
  EXPECT_EQ(w.body(), small);
  // Below the threshold no compression header is set, and the small answer carries no
  // X-Query-Count since its fake answer has none.
  EXPECT_FALSE(w.sentHeaders().has("Content-Encoding"));
  EXPECT_FALSE(w.sentHeaders().has("Vary"));
  EXPECT_FALSE(w.sentHeaders().has("X-Query-Count"));
  // No Accept-Encoding, or one without gzip, leaves the body plain.
  EXPECT_EQ(gz("/api/v1/big", "").body(), big);
  EXPECT_EQ(gz("/api/v1/big", "br").body(), big);

  // A Vary already on the answer (CORS) is kept.
  http::Request r = withCookie(makeRequest("GET", "/api/v1/big"));
  r.headers.add("Accept-Encoding", "gzip");
  auto h = handler();
  RecordingWriter vw;
  // The writer already holds Vary: Origin before the handler runs; Accept-Encoding must be added
  // after it.
  vw.header().add("Vary", "Origin");
  http::testing::serve(*h, vw, r);
  EXPECT_EQ(vw.sentHeaders().values("Vary"), (std::vector<std::string_view>{"Origin", "Accept-Encoding"}));

  // The gateway's own status passes with its body and nothing but JSON's type.
  w = gz("/api/v1/teapot", "gzip");
  EXPECT_EQ(w.status(), 418);
  EXPECT_EQ(w.body(), R"({"message":"teapot"})");
  // The gateway's Set-Cookie, Cache-Control, Location and ETag are all dropped; only the JSON type
  // is sent.
  std::vector<http::Headers::Entry> want{{"Content-Type", "application/json"}};
  EXPECT_EQ(w.sentHeaders().entries(), want);
}

TEST_F(ApiTest, GatewayFailures) {
  // Three failure kinds chosen by URL suffix: a wrapped timeout, a 200 with a broken body, and a
  // refused connection.
  gw_->answer = [](const seenCall& c) -> base::Result<gatewayResponse> {
    if (c.url.ends_with("/slow")) {
      return base::Fail(base::Wrap("GET \"u\"", base::Error("operation timed out", base::ErrorKind::Timeout)));
    }
    if (c.url.ends_with("/cut")) {
      gatewayResponse r = answer(200, "{");
      r.bodyError = base::Error("GET \"u\": transfer closed", base::ErrorKind::IO);
      return r;
    }
    return base::Fail("GET \"u\": connection refused", base::ErrorKind::IO);
  };
  auto cut = serve(withCookie(makeRequest("GET", "/api/v1/cut")));
  // The body error wins over the 200 status.
  EXPECT_EQ(cut.status(), 500);
  EXPECT_NE(log_->take().find("Failed to read proxy response body: GET \"u\": transfer closed"), std::string::npos);
  auto w = serve(withCookie(makeRequest("GET", "/api/v1/slow")));
  // The timeout is wrapped in context yet still recognised as a Timeout, giving 504.
  EXPECT_EQ(w.status(), 504);
  EXPECT_EQ(w.body(), "{\"error\":\"The API gateway did not answer in time\"}\n");
  EXPECT_EQ(w.sentHeaders().value("Content-Type"), "application/json");
  w = serve(withCookie(makeRequest("GET", "/api/v1/down")));
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "{\"error\":\"Internal server error\"}\n");
  std::string lines = log_->take();
  // Log lines name the gateway URL and the error message.
  EXPECT_NE(lines.find("Proxy request failed for GET http://gw1:8080/api/v1/slow: GET \"u\": operation timed out"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("Proxy request failed for GET http://gw1:8080/api/v1/down: GET \"u\": connection refused"),
            std::string::npos);
}

TEST_F(ApiTest, LogoutAnswersAtOnceWhateverTheGatewayDoes) {
  // Runs once with a gateway that answers 500 and once with one that refuses; the browser's answer
  // must not differ.
  for (bool gatewayUp : {true, false}) {
    gw_->answer = [&](const seenCall&) -> base::Result<gatewayResponse> {
      if (gatewayUp) return answer(500, R"({"error":"x"})");
      return base::Fail("connection refused", base::ErrorKind::IO);
    };
    auto w = serve(withCookie(makeRequest("POST", "/api/v1/auth/logout")));
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "");
    EXPECT_EQ(w.sentHeaders().value("Content-Type"), "application/json");
    // Exactly one flush: the early answer before the gateway call.
    EXPECT_EQ(w.flushes(), 1);
    auto cookies = setCookies(w.sentHeaders());
    // Three clearing cookies, zk-logged-in first and zk-rt last.
    ASSERT_EQ(cookies.size(), 3u);
    EXPECT_EQ(cookies[0].rfind("zk-logged-in=0; ", 0), 0u);
    EXPECT_EQ(cookies[2].rfind("zk-rt=; ", 0), 0u);
    // The request's token still reaches the gateway, though the answer already clears the cookies.
    EXPECT_EQ(gw_->calls.back().headers.value("Authorization"), "bearer TOKEN");
    std::string lines = log_->take();
    if (gatewayUp) {
      EXPECT_NE(lines.find("Logout response: 500"), std::string::npos) << lines;
    } else {
      EXPECT_NE(lines.find("Proxy request failed for POST http://gw1:8080/api/v1/auth/logout: connection refused"),
                std::string::npos);
    }
  }
}

TEST_F(ApiTest, TokenAnswers) {
  // The reply holds both tokens and an unrelated field; a rewritten answer keeps only the two
  // expiry values and moves the tokens to cookies.
  const std::string tokens = R"({"accessToken":"A","refreshToken":"R","accessExpire":100,"refreshExpire":200,"u":1})";
  std::string reply = tokens;
  int status = 200;
  gw_->answer = [&](const seenCall&) -> base::Result<gatewayResponse> {
    return answer(status, reply, {{"X-Query-Count", "3"}});
  };
  struct Case { std::string method, target; bool rewritten; };
  // A GET to select-org is not a log-in, and a plain GET passes untouched; neither sets cookies.
  for (const auto& tc : std::vector<Case>{
           {"POST", "/api/v1/auth/login", true},
           {"POST", "/api/v1/cdn/orgs/4", true},
           {"POST", "/api/v1/auth/select-org", true},
           {"GET", "/api/v1/auth/select-org", false},
           {"POST", "/api/v1/cdn/auth/passwordlesslogin", true},
           {"POST", "/api/v1/auth/impersonate/org/9", true},
           {"POST", "/api/v1/auth/refresh", true},
           {"GET", "/api/v1/users", false},
       }) {
    auto w = serve(withCookie(makeRequest(tc.method, tc.target)));
    EXPECT_EQ(w.status(), 200) << tc.target;
    if (tc.rewritten) {
      EXPECT_EQ(w.body(), R"({"accessExpire":100,"refreshExpire":200})") << tc.target;
      EXPECT_EQ(setCookies(w.sentHeaders()).size(), 3u) << tc.target;
    } else {
      EXPECT_EQ(w.body(), tokens) << tc.target;
      EXPECT_TRUE(setCookies(w.sentHeaders()).empty()) << tc.target;
    }
  }

  // Empty answers: a login cannot do without tokens, the others pass.
  reply = "";
  // Sent without a cookie: log-in, passwordless and impersonation paths are exempt from the gate.
  auto w = serve(makeRequest("POST", "/api/v1/auth/login"));
  EXPECT_EQ(w.status(), 500);
  EXPECT_NE(log_->take().find("Error handling token response: "), std::string::npos);
  // Empty passwordless and impersonation answers pass as they are; only the log-in needs tokens.
  w = serve(makeRequest("POST", "/api/v1/cdn/auth/passwordlesslogin"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "");
  w = serve(makeRequest("POST", "/api/v1/auth/impersonate/org/stop"));
  EXPECT_EQ(w.status(), 200);

  // A refused refresh ends the login; the gateway's answer passes.
  status = 401;
  reply = R"({"error":"expired"})";
  // The refused refresh keeps its status and body, and the three cookies are cleared.
  w = serve(makeRequest("POST", "/api/v1/auth/refresh"));
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(w.body(), reply);
  auto cookies = setCookies(w.sentHeaders());
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_NE(cookies[1].find("Max-Age=0"), std::string::npos);
  // Without a zk-rt cookie nothing follows "refresh ".
  EXPECT_EQ(gw_->calls.back().headers.value("Authorization"), "refresh ");

  // An unreadable refresh answer: 500, log line.
  status = 200;
  // Not JSON: the refresh answer cannot become cookies, so 500.
  reply = "<html>";
  w = serve(makeRequest("POST", "/api/v1/auth/refresh"));
  EXPECT_EQ(w.status(), 500);
  EXPECT_NE(log_->take().find("Error handling refresh response: "), std::string::npos);

  // A login that failed at the gateway is passed on untouched.
  status = 403;
  reply = tokens;
  w = serve(makeRequest("POST", "/api/v1/auth/login"));
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body(), tokens);
  EXPECT_TRUE(setCookies(w.sentHeaders()).empty());
}

TEST_F(ApiTest, IdentityProviderCallback) {
  std::string reply = R"({"accessToken":"A","refreshToken":"R","accessExpire":100,"refreshExpire":200})";
  int status = 200;
  gw_->answer = [&](const seenCall&) -> base::Result<gatewayResponse> { return answer(status, reply); };

  // The query carries a code; only the path is matched.
  http::Request r = makeRequest("GET", "/api/v1/orgs/7/callback?code=c&state=s");
  r.host = "ui.example.com:8443";
  auto w = serve(r);
  EXPECT_EQ(w.status(), 302);
  // No TLS and no forwarded scheme give http; host and port come from the request.
  EXPECT_EQ(w.sentHeaders().value("Location"), "http://ui.example.com:8443/login/idp");
  EXPECT_EQ(w.body(), "");
  // The redirect has no body and so no Content-Type.
  EXPECT_FALSE(w.sentHeaders().has("Content-Type"));
  EXPECT_EQ(setCookies(w.sentHeaders()).size(), 3u);

  // The forwarded scheme now gives https; a reply without tokens sends the user to /login and sets
  // no cookies.
  r.headers.add("X-Forwarded-Proto", "https");
  reply = R"({"loginURL":"https://idp.example/x"})";
  w = serve(r);
  EXPECT_EQ(w.status(), 302);
  EXPECT_EQ(w.sentHeaders().value("Location"), "https://ui.example.com:8443/login");
  EXPECT_TRUE(setCookies(w.sentHeaders()).empty());
  EXPECT_NE(log_->take().find("IDP callback /api/v1/orgs/7/callback returned no tokens, sending the user to the "
                              "login screen"),
            std::string::npos);

  // A 200 body that is not JSON cannot be handled: 500 and a log line.
  reply = "not json";
  w = serve(r);
  EXPECT_EQ(w.status(), 500);
  EXPECT_NE(log_->take().find("Error handling IDP callback: "), std::string::npos);

  // A failed callback is not redirected: the gateway's status and body pass on.
  status = 400;
  w = serve(r);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "not json");
}

TEST_F(ApiTest, CaptureWriterFlushTo) {
  captureWriter c;
  c.header().add("Set-Cookie", "a=1");
  c.header().add("X-Multi", "1");
  c.header().add("Set-Cookie", "b=2");
  c.header().add("X-Multi", "2");
  c.header().add("Location", "/held");
  c.writeHeader(302);
  // The second status is ignored; the first one counts.
  c.writeHeader(500);
  EXPECT_EQ(c.status(), 302);
  c.header().set("Location", "/changed");  // still writable after the status

  RecordingWriter w;
  // w's own headers before the copy: its Set-Cookie stays ahead, X-Multi and Location are
  // replaced, and Cache-Control is not held and stays.
  w.header().add("Set-Cookie", "first=0");
  w.header().add("X-Multi", "old");
  w.header().add("Location", "/old");
  w.header().add("Cache-Control", "no-store");
  http::testing::run([&]() -> boost::asio::awaitable<void> { co_await c.flushTo(w); });
  EXPECT_EQ(w.status(), 302);
  const auto& h = w.sentHeaders();
  EXPECT_EQ(setCookies(h), (std::vector<std::string>{"first=0", "a=1", "b=2"}));
  EXPECT_EQ(h.values("X-Multi"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(h.values("Location"), std::vector<std::string_view>{"/changed"});
  EXPECT_EQ(h.value("Cache-Control"), "no-store");

  captureWriter plain;
  // A write without a status sets 200.
  http::testing::run([&]() -> boost::asio::awaitable<void> { co_await plain.write("x"); });
  EXPECT_EQ(plain.status(), 200);
  EXPECT_EQ(plain.body(), "x");
}

TEST(RequestScheme, Sources) {
  auto r = makeRequest("GET", "/");
  EXPECT_EQ(requestScheme(r), "http");
  r.tls = true;
  EXPECT_EQ(requestScheme(r), "https");
  // An empty forwarded value is ignored in favour of TLS.
  r.headers.add("X-Forwarded-Proto", "");
  EXPECT_EQ(requestScheme(r), "https");
  // With two values the first wins, used verbatim even when it is not a known scheme.
  r.headers.set("X-Forwarded-Proto", "whatever");
  r.headers.add("X-Forwarded-Proto", "https");
  EXPECT_EQ(requestScheme(r), "whatever");
}

}  // namespace
}  // namespace uiserver
