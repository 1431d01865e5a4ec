/*
 * Tests the request-log redaction and the header literal on fixed inputs. It then runs requests
 * through buildChain over the real route table, using handlers that record the order they run in
 * and whether the Server header was already set. The expected traces show the wrapping order and
 * which requests the router answers itself. They also show that every answer, including a guard's
 * rejection, carries serverIdentification().
 */
#include "ui-server/chain.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/testing.h"
#include "ui-server/version.h"

namespace uiserver {
namespace {

using http::testing::makeRequest;
using http::testing::RecordingWriter;

TEST(RedactTarget, HidesLoginCodeAndStateOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/sso/callback?code=abc123&state=xyz", "/sso/callback?code=[REDACTED]&state=[REDACTED]"},
      {"/sso/callback?state=s&code=c&org=acme", "/sso/callback?state=[REDACTED]&code=[REDACTED]&org=acme"},
      {"/api/v1/items?codec=x&statement=y&code", "/api/v1/items?codec=x&statement=y&code"},
      {"/x?co%64e=secret", "/x?co%64e=[REDACTED]"},  // read as "code" by the login handler
      {"/x?a=1;state=s", "/x?a=1;state=[REDACTED]"},
      {"/x?code=", "/x?code=[REDACTED]"},
      {"/x?&&code=1&", "/x?&&code=[REDACTED]&"},
      {"/no/query", "/no/query"},
      {"/empty?", "/empty?"},
      {"/x?CODE=1", "/x?CODE=1"},  // names are case-sensitive, as the handler reads them
  };
  // A name must equal "code" or "state" after percent-decoding. "codec", "statement", a bare
  // "code" without "=" and "CODE" stay as they are; an empty value is still replaced; empty pairs,
  // ";" separators and a lone trailing "?" are kept as received.
  for (const auto& c : cases) EXPECT_EQ(redactTarget(c.in), c.want) << c.in;
}

TEST(HeaderLiteral, SortedQuotedAndRedacted) {
  http::Headers h;
  h.add("User-Agent", "curl/8.0");
  h.add("Cookie", "zk-at=token; zk-rt=refresh");
  h.add("Accept", "text/html");
  h.add("Authorization", "bearer secret");
  h.add("X-Multi", "one");
  h.add("Proxy-Authorization", "Basic abc");
  h.add("Accept", "*/*");
  h.add("X-Multi", "t\"w\x01o");
  h.add("Cookie", "second=cookie");
  // Names come out sorted, with the two Accept values in insertion order. Each Cookie value is
  // redacted separately, and quoting escapes both the quote and the 0x01 byte.
  EXPECT_EQ(headerLiteral(h),
            "http.Header{\"Accept\":[]string{\"text/html\", \"*/*\"}, "
            "\"Authorization\":[]string{\"[REDACTED]\"}, "
            "\"Cookie\":[]string{\"[REDACTED]\", \"[REDACTED]\"}, "
            "\"Proxy-Authorization\":[]string{\"[REDACTED]\"}, "
            "\"User-Agent\":[]string{\"curl/8.0\"}, "
            "\"X-Multi\":[]string{\"one\", \"t\\\"w\\x01o\"}}");
  EXPECT_EQ(headerLiteral(http::Headers{}), "http.Header{}");
}

TEST(RequestLogLine, MethodHostTargetHeaders) {
  // The lower-case method is upper-cased, and the host runs straight into the redacted target with
  // no separator.
  auto r = makeRequest("get", "/sso/callback?code=c1&state=s1");
  r.host = "ui.example.com:8443";
  r.headers.add("Cookie", "zk-at=secret-token");
  r.headers.add("Accept", "*/*");
  std::string line = requestLogLine(r);
  EXPECT_EQ(line,
            "Incoming request: GET ui.example.com:8443/sso/callback?code=[REDACTED]&state=[REDACTED] "
            "Headers: http.Header{\"Accept\":[]string{\"*/*\"}, \"Cookie\":[]string{\"[REDACTED]\"}}");
  EXPECT_EQ(line.find("secret-token"), std::string::npos);
  EXPECT_EQ(line.find("c1"), std::string::npos);
}

// A handler that records its name when it runs and then calls the next one,
// or answers by itself when `answer` is set.
struct step : http::Handler {
  step(std::string name, std::vector<std::string>* trace, handlerPtr next, int answer = 0)
      : name_(std::move(name)), trace_(trace), next_(std::move(next)), answer_(answer) {}
  boost::asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override {
    // "+server" marks that serverHeader ran before this step, which is how the traces show the
    // wrapping order.
    trace_->push_back(name_ + (w.header().has("Server") ? "+server" : ""));
    if (answer_ != 0) {
      w.header().set("X-Answered-By", name_);
      co_await http::plainError(w, answer_, name_);
      co_return;
    }
    if (next_) co_await next_->serve(w, r);
  }
  std::string name_;
  std::vector<std::string>* trace_;
  handlerPtr next_;
  int answer_;
};

struct chainFixture {
  std::vector<std::string> trace;
  int csrfAnswer = 0;
  handlerPtr chain;

  chainFixture() {
    routeHandlers routes;
    // Every route handler answers 200 itself, so a trace that ends at csrf means the router
    // answered without reaching any route.
    routes.api = std::make_shared<step>("api", &trace, nullptr, 200);
    routes.acme = std::make_shared<step>("acme", &trace, nullptr, 200);
    routes.sso = std::make_shared<step>("sso", &trace, nullptr, 200);
    routes.spa = std::make_shared<step>("spa", &trace, nullptr, 200);
    auto mux = newRouteTable(routes);
    // secure only records and passes on. csrf reads csrfAnswer on each request, so a test can make
    // it reject after the chain is built.
    chain = buildChain(
        mux, [this](handlerPtr next) { return std::make_shared<step>("secure", &trace, next); },
        [this](handlerPtr next) -> handlerPtr {
          struct csrf : http::Handler {
            chainFixture* f;
            handlerPtr next;
            boost::asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override {
              f->trace.push_back("csrf");
              if (f->csrfAnswer != 0) {
                co_await http::plainError(w, f->csrfAnswer, "cross-origin request forbidden");
                co_return;
              }
              co_await next->serve(w, r);
            }
          };
          auto h = std::make_shared<csrf>();
          h->f = this;
          h->next = std::move(next);
          return h;
        });
  }

  RecordingWriter get(const std::string& target, std::string method = "GET") {
    // Clearing the trace first makes each request's trace stand alone.
    trace.clear();
    RecordingWriter w;
    auto r = makeRequest(std::move(method), target);
    http::testing::serve(*chain, w, r);
    return w;
  }
};

TEST(Chain, RoutesBehindServerHeaderAndGuards) {
  chainFixture f;
  struct Case {
    const char* target;
    int status;
    const char* location;  // for redirects
    std::vector<std::string> trace;
  } cases[] = {
      {"/", 200, "", {"secure+server", "csrf", "spa+server"}},
      {"/settings/users", 200, "", {"secure+server", "csrf", "spa+server"}},
      {"/api/v1/items?x=1", 200, "", {"secure+server", "csrf", "api+server"}},
      {"/api", 301, "/api/", {"secure+server", "csrf"}},
      {"/api?x=1", 301, "/api/?x=1", {"secure+server", "csrf"}},
      {"/.well-known/acme-challenge/tok", 200, "", {"secure+server", "csrf", "acme+server"}},
      {"/.well-known/acme-challenge", 301, "/.well-known/acme-challenge/", {"secure+server", "csrf"}},
      {"/sso", 200, "", {"secure+server", "csrf", "sso+server"}},
      {"/sso/callback?code=1", 200, "", {"secure+server", "csrf", "sso+server"}},
      {"/sso/", 200, "", {"secure+server", "csrf", "spa+server"}},
      {"/sso/callback/", 200, "", {"secure+server", "csrf", "spa+server"}},
      {"//api//x", 301, "/api/x", {"secure+server", "csrf"}},
      {"/a/../api/x", 301, "/api/x", {"secure+server", "csrf"}},
  };
  // Redirects stop the trace at csrf. The router answers "/api" and the ACME path without their
  // slash, keeping the query, and cleans "//api//x" and "/a/../api/x" to "/api/x". "/sso/" and
  // "/sso/callback/" match neither exact route and reach spa.
  for (const auto& c : cases) {
    auto w = f.get(c.target);
    EXPECT_EQ(w.status(), c.status) << c.target;
    EXPECT_EQ(w.sentHeaders().value("Server"), serverIdentification()) << c.target;
    // An empty location marks a case that is not a redirect.
    if (*c.location) {
      EXPECT_EQ(w.sentHeaders().value("Location"), c.location) << c.target;
    }
    EXPECT_EQ(f.trace, c.trace) << c.target;
  }
}

TEST(Chain, GuardRejectionStillCarriesServerHeader) {
  chainFixture f;
  f.csrfAnswer = 403;
  // The rejection comes from inside serverHeader, so it still carries the header, and the route is
  // never reached.
  auto w = f.get("/api/v1/items", "POST");
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.sentHeaders().value("Server"), serverIdentification());
  EXPECT_EQ(f.trace, (std::vector<std::string>{"secure+server", "csrf"}));
}

TEST(Chain, ServerHeaderReplacesEarlierValue) {
  RecordingWriter w;
  w.header().add("Server", "something-else");
  // Built without a trace and given one before serving, because step pushes to its trace on every
  // call.
  auto inner = std::make_shared<step>("inner", nullptr, nullptr, 204);
  std::vector<std::string> trace;
  inner->trace_ = &trace;
  auto h = serverHeader(inner);
  auto r = makeRequest("GET", "/");
  http::testing::serve(*h, w, r);
  // Exactly one Server value remains: the earlier value is replaced, not joined.
  EXPECT_EQ(w.sentHeaders().values("Server"), std::vector<std::string_view>{serverIdentification()});
}

}  // namespace
}  // namespace uiserver
