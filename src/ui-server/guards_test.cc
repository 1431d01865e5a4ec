/*
 * Tests the browser-security wrappers by running hand-built requests through them. Each test
 * checks status, body, sent headers, log lines and how often the inner handler ran. GuardsTest
 * resets the options before each test and shares one csrfGuard across calls of chain, so the
 * cached guard handler persists within a test. Options changed with setText or setBool apply to
 * the next call. Two tests call protectedFor directly: one from eight threads, and one inside an
 * asio run while a request is held open by a timer.
 */
#include "ui-server/guards.h"

#include <atomic>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "args/getters.h"

#include "http/testing.h"
#include "ui-server/api_testing.h"

namespace uiserver {
namespace {

using http::testing::makeRequest;
using http::testing::RecordingWriter;
using namespace uiserver::testing;

// The handler behind the guards: answers 200 "next" and counts its calls.
class nextHandler : public http::Handler {
 public:
  // Increments before writing, so a test can compare calls before and after one request to learn
  // whether the guards passed it.
  boost::asio::awaitable<void> serve(http::ResponseWriter& w, http::Request&) override {
    calls++;
    co_await w.write("next");
  }
  std::atomic<int> calls{0};
};

// Wraps the header pairs so a case can list them in braces, in order and with duplicates.
struct headers {
  std::vector<std::pair<std::string, std::string>> list;
};

// Host defaults to ui.example.com, the host that the same-host Origin cases compare against.
http::Request browserRequest(std::string method, std::string target, const headers& h,
                             std::string host = "ui.example.com") {
  http::Request r = makeRequest(std::move(method), std::move(target));
  r.host = std::move(host);
  for (const auto& [n, v] : h.list) r.headers.add(n, v);
  return r;
}

class GuardsTest : public ::testing::Test {
 protected:
  // Restores default options for each test and keeps the log capture used to check warnings.
  void SetUp() override { log_ = &resetOptions(); }

  // Runs `r` through secureHeaders and preventCSRF, as the chain does.
  RecordingWriter chain(http::Request r) {
    // Built anew per call, but guard_ is shared, so the cached guard handler carries over from
    // call to call.
    auto h = secureHeaders(preventCSRF(guard_, next_));
    RecordingWriter w;
    http::testing::serve(*h, w, r);
    return w;
  }
  // Wraps next_ alone, with no guard or security headers in between.
  RecordingWriter cors(http::Request r) {
    auto h = corsWrapper(next_);
    RecordingWriter w;
    http::testing::serve(*h, w, r);
    return w;
  }

  args::testing::LogCapture* log_ = nullptr;
  std::shared_ptr<nextHandler> next_ = std::make_shared<nextHandler>();
  // Its inner handler is next_, the same one preventCSRF gets, so guarded and excluded requests
  // both end at it.
  std::shared_ptr<csrfGuard> guard_ = std::make_shared<csrfGuard>(next_);
};

// Only the ends are trimmed: the inner space in "c d" stays, duplicates stay and order is kept.
TEST(SplitCSV, Entries) {
  EXPECT_EQ(splitCSV(""), std::vector<std::string>{});
  EXPECT_EQ(splitCSV(" , ,\t"), std::vector<std::string>{});
  EXPECT_EQ(splitCSV(" b ,a,, b,\tc d "), (std::vector<std::string>{"b", "a", "b", "c d"}));
}

// Checks the defaults, then overrides, then all three switched off, where only
// X-Content-Type-Options remains.
TEST_F(GuardsTest, SecurityHeaders) {
  auto w = chain(browserRequest("GET", "/x", {}));
  const auto& h = w.sentHeaders();
  EXPECT_FALSE(h.has("Strict-Transport-Security"));
  EXPECT_EQ(h.value("Content-Security-Policy"),
            "default-src 'self'; font-src 'self' data:; script-src 'self' 'unsafe-eval'; connect-src 'self'; "
            "img-src 'self' data:; style-src 'self' 'unsafe-inline';base-uri 'self';form-action 'self'");
  EXPECT_EQ(h.value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(h.value("X-Frame-Options"), "deny");

  setBool("hsts", true);
  setText("x-frame-options", "sameorigin");
  setText("csp", "default-src 'none'");
  w = chain(browserRequest("GET", "/x", {}));
  EXPECT_EQ(w.sentHeaders().value("Strict-Transport-Security"), "max-age=31536000");
  EXPECT_EQ(w.sentHeaders().value("X-Frame-Options"), "sameorigin");
  EXPECT_EQ(w.sentHeaders().value("Content-Security-Policy"), "default-src 'none'");

  setBool("hsts", false);
  setText("x-frame-options", "");
  setText("csp", "");
  w = chain(browserRequest("GET", "/x", {}));
  // One header, since nosniff is the only one no option controls.
  EXPECT_EQ(w.sentHeaders().size(), 1u);
  EXPECT_EQ(w.sentHeaders().value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(exposedHeaders(), "Set-Cookie");

  // The 403 of the guard carries them too.
  setText("x-frame-options", "deny");
  // A cross-site POST from an unlisted origin: the guard refuses it, but secureHeaders has already
  // set its headers.
  w = chain(browserRequest("POST", "/x", {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://evil.example"}}}));
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.sentHeaders().value("X-Frame-Options"), "deny");
}

// The list includes the UI host on port 8443, so a same-host Origin with another port can be told
// apart from a listed one.
TEST_F(GuardsTest, CrossOriginChecks) {
  setText("trusted-origins", "https://trusted.example, https://ui.example.com:8443");
  struct Case {
    std::string method;
    headers h;
    bool pass;
  };
  const std::string trusted = "https://trusted.example";
  for (const auto& tc : std::vector<Case>{
           {"GET", {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://evil.example"}}}, true},
           {"HEAD", {{{"Sec-Fetch-Site", "cross-site"}}}, true},
           {"OPTIONS", {{{"Sec-Fetch-Site", "cross-site"}}}, true},
           {"get", {{{"Sec-Fetch-Site", "cross-site"}}}, false},  // method names are exact
           {"POST", {{{"Sec-Fetch-Site", "same-origin"}, {"Origin", "https://evil.example"}}}, true},
           {"POST", {{{"Sec-Fetch-Site", "none"}}}, true},
           {"POST", {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", trusted}}}, true},
           {"POST", {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://evil.example"}}}, false},
           {"POST", {{{"Sec-Fetch-Site", "cross-site"}}}, false},
           {"DELETE", {{{"Sec-Fetch-Site", "same-site"}, {"Origin", "https://sibling.example.com"}}}, false},
           {"PUT", {{{"Sec-Fetch-Site", "same-site"}, {"Origin", trusted + "/"}}}, false},
           // Without Sec-Fetch-Site: Origin against Host, then the list.
           {"POST", {}, true},
           {"POST", {{{"Origin", "http://ui.example.com"}}}, true},
           {"POST", {{{"Origin", "https://ui.example.com:8443"}}}, true},  // trusted, not same host
           {"POST", {{{"Origin", "https://ui.example.com:9443"}}}, false},
           {"POST", {{{"Origin", "https://evil.example"}}}, false},
           {"POST", {{{"Origin", trusted}}}, true},
           {"POST", {{{"Origin", "null"}}}, false},
           {"PATCH", {{{"Origin", "ui.example.com"}}}, false},  // no scheme: no host part
       }) {
    // Snapshots next_'s calls so a pass is exactly one call and a refusal none.
    int before = next_->calls;
    auto w = chain(browserRequest(tc.method, "/api/v1/thing", tc.h));
    std::string what = tc.method;
    for (const auto& [n, v] : tc.h.list) what += " " + n + "=" + v;
    // The message names the method and headers of the failing case.
    EXPECT_EQ(next_->calls - before, tc.pass ? 1 : 0) << what;
    if (tc.pass) continue;
    EXPECT_EQ(w.status(), 403) << what;
    EXPECT_EQ(w.body(), "cross-origin request forbidden\n");
    // The 403 is plain text with a trailing newline.
    EXPECT_EQ(w.sentHeaders().value("Content-Type"), "text/plain; charset=utf-8");
  }
  // The log is taken once after all cases; the second search matches the cross-site POST without
  // Origin, logged with an empty quoted origin.
  std::string lines = log_->take();
  EXPECT_NE(lines.find("Rejected cross-origin request: method=POST path=/api/v1/thing "
                       "origin=\"https://evil.example\" sec-fetch-site=\"cross-site\""),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("method=POST path=/api/v1/thing origin=\"\" sec-fetch-site=\"cross-site\""),
            std::string::npos);
}

TEST_F(GuardsTest, InvalidTrustedOriginsWarnOncePerBuild) {
  const std::string value =
      "https://ok.example, https://slash.example/, example.com, https://, https://q.example?x=1, "
      "://nothing, https://bad.example:port, https://frag.example#top";
  setText("trusted-origins", value);
  auto h = browserRequest("POST", "/api/x", {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://ok.example"}}});
  // The first request builds the guard and logs the warnings; it passes because ok.example is
  // kept.
  EXPECT_EQ(chain(h).status(), 200);
  std::string lines = log_->take();
  for (const char* want : {
           "Ignoring invalid trusted origin \"https://slash.example/\": invalid origin \"https://slash.example/\": "
           "path, query, and fragment are not allowed",
           "Ignoring invalid trusted origin \"example.com\": invalid origin \"example.com\": scheme is required",
           "Ignoring invalid trusted origin \"https://\": invalid origin \"https://\": host is required",
           "invalid origin \"https://q.example?x=1\": path, query, and fragment are not allowed",
           "Ignoring invalid trusted origin \"://nothing\": invalid origin \"://nothing\": parse \"://nothing\": "
           "missing protocol scheme",
           "invalid origin \"https://bad.example:port\": parse \"https://bad.example:port\": invalid port",
           "invalid origin \"https://frag.example#top\": path, query, and fragment are not allowed",
       }) {
    EXPECT_NE(lines.find(want), std::string::npos) << want << "\n" << lines;
  }
  // Seven warnings, one per invalid entry, and none naming the valid one.
  EXPECT_EQ(count(lines, "Ignoring invalid trusted origin"), 7);
  EXPECT_EQ(count(lines, "\"https://ok.example\":"), 0);

  // The entry the guard left out is not trusted by it...
  auto slash = browserRequest("POST", "/api/x",
                              {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://slash.example/"}}});
  // Refused because the guard dropped this entry; CORS below compares against the raw split list
  // and accepts it.
  EXPECT_EQ(chain(slash).status(), 403);
  // ...but CORS works on the raw list.
  EXPECT_EQ(cors(slash).sentHeaders().value("Access-Control-Allow-Origin"), "https://slash.example/");

  // Same value: the cached guard, no new warnings. A new value: a new build.
  chain(h);
  // Same raw value: the cache is hit and nothing is logged.
  EXPECT_EQ(count(log_->take(), "Ignoring invalid trusted origin"), 0);
  // The trailing comma adds no entry but changes the raw string, so the guard is rebuilt and warns
  // again.
  setText("trusted-origins", value + ",");
  EXPECT_EQ(chain(h).status(), 200);
  EXPECT_EQ(count(log_->take(), "Ignoring invalid trusted origin"), 7);
  // An empty list trusts nothing, so the same cross-site POST is now refused.
  setText("trusted-origins", "");
  EXPECT_EQ(chain(h).status(), 403);
}

// Eight threads ask for the same value at once. All get the same pointer, and the single invalid
// entry is warned about once, which shows there was one build.
TEST_F(GuardsTest, ConcurrentFirstRequestsBuildOneGuard) {
  setText("trusted-origins", "https://x.example/");
  std::vector<std::shared_ptr<http::Handler>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = protectedFor(*guard_, "https://x.example/"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(count(log_->take(), "Ignoring invalid trusted origin"), 1);
}

// Answers only once the test cancels its timer.
class waitingHandler : public http::Handler {
 public:
  // Publishes its timer so the test can see that the request has reached this handler and then
  // cancel the wait. as_tuple turns the cancellation into a result instead of an exception.
  boost::asio::awaitable<void> serve(http::ResponseWriter& w, http::Request&) override {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    timer = &t;
    co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // Cleared before writing, so the test never sees a pointer to a timer that is gone.
    timer = nullptr;
    co_await w.write("late");
  }
  boost::asio::steady_timer* timer = nullptr;
};

// A change of trusted-origins drops the cached guard while a request it let
// through is still running; that request must not need the old guard.
TEST_F(GuardsTest, RebuildWhileARequestRuns) {
  namespace asio = boost::asio;
  // The slow handler is both the guard's inner handler and preventCSRF's next.
  auto slow = std::make_shared<waitingHandler>();
  auto guard = std::make_shared<csrfGuard>(slow);
  auto h = preventCSRF(guard, slow);
  // same-origin, so the guard passes it on to the slow handler.
  http::Request r = browserRequest("POST", "/x", {{{"Sec-Fetch-Site", "same-origin"}}});
  RecordingWriter w;
  bool done = false;
  http::testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Spawned detached so this coroutine keeps running while the request waits.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await h->serve(w, r);
          done = true;
        },
        asio::detached);
    while (!slow->timer) co_await asio::post(ex, asio::use_awaitable);
    // Same value the running request used, so this is the cached handler that let it through; only
    // a weak reference is kept.
    std::weak_ptr<http::Handler> old = protectedFor(*guard, args::GetTrustedOrigins());
    setText("trusted-origins", "https://other.example");
    // The new value forces a rebuild that drops the cache's reference.
    protectedFor(*guard, args::GetTrustedOrigins());
    // Expired shows that the running request holds no reference to the old handler.
    EXPECT_TRUE(old.expired());
    // Cancelling completes the wait, and the handler then writes "late".
    slow->timer->cancel();
    while (!done) co_await asio::post(ex, asio::use_awaitable);
  });
  // The request finished normally after its guard was destroyed.
  EXPECT_EQ(w.body(), "late");
}

TEST_F(GuardsTest, ExcludedPathsPassUntouched) {
  // The surrounding spaces are trimmed, so the entry is exactly /api/hooks.
  setText("browser-security-exclusions", " /api/hooks , /public");
  setText("trusted-origins", "https://trusted.example");
  headers cross{{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://trusted.example"}}};
  headers evil{{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://evil.example"}}};

  // An unlisted cross-site POST to an excluded path passes and gets no headers at all, not even
  // the security headers.
  auto w = chain(browserRequest("POST", "/api/hooks", evil));
  EXPECT_EQ(w.status(), 200);
  EXPECT_TRUE(w.sentHeaders().empty());
  w = cors(browserRequest("POST", "/api/hooks", cross));
  EXPECT_TRUE(w.sentHeaders().empty());
  // Even a preflight-shaped OPTIONS reaches next_ on an excluded path.
  w = cors(browserRequest("OPTIONS", "/api/hooks", {{{"Origin", "https://trusted.example"},
                                                     {"Access-Control-Request-Method", "POST"}}}));
  EXPECT_EQ(w.body(), "next");  // not answered as a preflight

  // Only the exact path: not a sub-path, not another letter case.
  EXPECT_EQ(chain(browserRequest("POST", "/api/hooks/1", evil)).status(), 403);
  EXPECT_EQ(chain(browserRequest("POST", "/API/hooks", evil)).status(), 403);
  EXPECT_TRUE(chain(browserRequest("POST", "/api/hooks/1", evil)).sentHeaders().has("X-Content-Type-Options"));
}

TEST_F(GuardsTest, Cors) {
  setText("trusted-origins", "https://trusted.example");
  // No Sec-Fetch-Site here: corsWrapper runs no cross-origin check and only decides the CORS
  // headers.
  auto w = cors(browserRequest("POST", "/api/v1/x", {{{"Origin", "https://trusted.example"}}}));
  const auto& h = w.sentHeaders();
  EXPECT_EQ(h.value("Access-Control-Allow-Origin"), "https://trusted.example");
  EXPECT_EQ(h.value("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(h.values("Vary"), std::vector<std::string_view>{"Origin"});
  // Defaults: hsts off, csp and x-frame-options set.
  EXPECT_EQ(h.value("Access-Control-Expose-Headers"), "Set-Cookie, Content-Security-Policy, X-Frame-Options");
  EXPECT_EQ(w.body(), "next");

  // An unlisted origin still reaches next_, just without CORS headers.
  w = cors(browserRequest("POST", "/api/v1/x", {{{"Origin", "https://evil.example"}}}));
  EXPECT_TRUE(w.sentHeaders().empty());
  EXPECT_EQ(w.body(), "next");

  // Preflights are answered here and never reach the proxy.
  int before = next_->calls;
  w = cors(browserRequest("OPTIONS", "/api/v1/x", {{{"Origin", "https://trusted.example"},
                                                    {"Access-Control-Request-Method", "DELETE"}}}));
  EXPECT_EQ(w.status(), 204);
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(w.sentHeaders().value("Access-Control-Allow-Origin"), "https://trusted.example");
  EXPECT_EQ(w.sentHeaders().value("Access-Control-Allow-Methods"), "GET, POST, HEAD, DELETE, PUT, PATCH, OPTIONS");
  EXPECT_EQ(w.sentHeaders().value("Access-Control-Allow-Headers"),
            "Origin, Accept, Content-Type, X-CSRF-Token, X-Requested-With");
  // Preflight answers carry no Expose-Headers.
  EXPECT_FALSE(w.sentHeaders().has("Access-Control-Expose-Headers"));
  w = cors(browserRequest("OPTIONS", "/api/v1/x", {{{"Origin", "https://evil.example"},
                                                    {"Access-Control-Request-Method", "DELETE"}}}));
  // An unlisted origin's preflight is still 204, but with no headers.
  EXPECT_EQ(w.status(), 204);
  EXPECT_TRUE(w.sentHeaders().empty());
  EXPECT_EQ(next_->calls, before);

  // Without Access-Control-Request-Method an OPTIONS is not a preflight and goes to next_.
  w = cors(browserRequest("OPTIONS", "/api/v1/x", {{{"Origin", "https://trusted.example"}}}));
  EXPECT_EQ(next_->calls, before + 1);
  EXPECT_TRUE(w.sentHeaders().has("Access-Control-Expose-Headers"));

  // hsts adds its header to the exposed list, right after Set-Cookie.
  setBool("hsts", true);
  EXPECT_EQ(exposedHeaders(), "Set-Cookie, Strict-Transport-Security, Content-Security-Policy, X-Frame-Options");
}

}  // namespace
}  // namespace uiserver
