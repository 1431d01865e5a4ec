/*
 * Tests Router with handlers that write their own name as the body, so each case can check which
 * handler served a request or, for a 301, the Location and the HTML note.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/testing.h"

namespace http {
namespace {

class Named : public Handler {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  asio::awaitable<void> serve(ResponseWriter& w, Request&) override { co_await w.write(name_); }

 private:
  std::string name_;
};

// Mixes exact and subtree patterns, "/" as a catch-all, one handler under two exact paths, and
// "/x" registered both ways so the exact one blocks the slash redirect.
Router appRoutes() {
  Router mux;
  auto sso = std::make_shared<Named>("sso");
  mux.handle("/api/", std::make_shared<Named>("api"));
  mux.handle("/.well-known/acme-challenge/", std::make_shared<Named>("acme"));
  mux.handle("/sso", sso);
  mux.handle("/sso/callback", sso);
  mux.handle("/", std::make_shared<Named>("spa"));
  mux.handle("/x/", std::make_shared<Named>("x-tree"));
  mux.handle("/x", std::make_shared<Named>("x-exact"));
  return mux;
}

// For example, "/sso/" goes to "spa": "/sso" is only an exact pattern, so the longest prefix
// matching "/sso/" is "/". Likewise "//api" is redirected straight to "/api/".
TEST(Router, RoutesAndRedirects) {
  struct Case {
    std::string method, target;
    int status;
    std::string servedBy;  // or the Location of a redirect
  } cases[] = {
      {"GET", "/", 200, "spa"},
      {"GET", "/api/v1/items?x=1", 200, "api"},
      {"GET", "/api/", 200, "api"},
      {"GET", "/api", 301, "/api/"},
      {"GET", "/api?x=1&y", 301, "/api/?x=1&y"},
      {"POST", "/api", 301, "/api/"},
      {"GET", "/sso", 200, "sso"},
      {"GET", "/sso/callback", 200, "sso"},
      {"GET", "/sso/", 200, "spa"},
      {"GET", "/ssox", 200, "spa"},
      {"GET", "/sso/callback/more", 200, "spa"},
      {"GET", "/.well-known/acme-challenge", 301, "/.well-known/acme-challenge/"},
      {"GET", "/.well-known/acme-challenge/tok", 200, "acme"},
      {"GET", "/.well-known/other", 200, "spa"},
      {"GET", "//api//v1", 301, "/api/v1"},
      {"GET", "//api", 301, "/api/"},
      {"GET", "/a/./b/../c?q=1", 301, "/a/c?q=1"},
      {"GET", "/a/b/..", 301, "/a"},
      {"GET", "/..", 301, "/"},
      {"GET", "/settings/users/", 200, "spa"},
      {"GET", "/a b//c", 301, "/a%20b/c"},
      {"GET", "/x", 200, "x-exact"},
      {"GET", "/x/y", 200, "x-tree"},
  };
  Router mux = appRoutes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    testing::RecordingWriter w;
    Request r = testing::makeRequest(c.method, c.target);
    testing::serve(mux, w, r);
    EXPECT_EQ(w.status(), c.status);
    if (c.status == 301) {
      EXPECT_EQ(w.sentHeaders().value("Location"), c.servedBy);
      if (c.method == "GET") {
        EXPECT_EQ(w.sentHeaders().value("Content-Type"), "text/html; charset=utf-8");
        std::string href = c.servedBy;
        // The note escapes the location as HTML; only "/api/?x=1&y" holds an "&", and only once,
        // so a single replacement covers every case.
        if (auto amp = href.find('&'); amp != std::string::npos) href.replace(amp, 1, "&amp;");
        EXPECT_EQ(w.body(), "<a href=\"" + href + "\">Moved Permanently</a>.\n\n");
      } else {
        // Redirects for methods other than GET and HEAD, here POST, get neither a Content-Type nor
        // a note.
        EXPECT_FALSE(w.sentHeaders().has("Content-Type"));
        EXPECT_EQ(w.body(), "");
      }
    } else {
      EXPECT_EQ(w.body(), c.servedBy);
    }
  }
}

TEST(Router, NoMatchAndAsteriskAndMatchQuery) {
  Router mux;
  mux.handle("/only/", std::make_shared<Named>("only"));
  // "/only/deeper/" is added after "/only/", so the match checks below depend on handle re-sorting
  // the subtrees by length.
  mux.handle("/only/deeper/", std::make_shared<Named>("deeper"));
  {
    testing::RecordingWriter w;
    Request r = testing::makeRequest("GET", "/elsewhere");
    testing::serve(mux, w, r);
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(w.body(), "404 page not found\n");
  }
  {
    testing::RecordingWriter w;
    // serve answers "*" itself with 400, before any cleaning or matching takes place.
    Request r = testing::makeRequest("OPTIONS", "*");
    testing::serve(mux, w, r);
    EXPECT_EQ(w.status(), 400);
  }
  EXPECT_EQ(mux.match("/only/deeper/x").second, "/only/deeper/");
  // "/only/deep" stops short of "/only/deeper/", so the shorter prefix wins.
  EXPECT_EQ(mux.match("/only/deep").second, "/only/");
  EXPECT_EQ(mux.match("/nothing").first, nullptr);
}

TEST(Router, RedirectEscapesTheLocationInTheNote) {
  testing::RecordingWriter w;
  Request r = testing::makeRequest("GET", "/");
  // Calls redirect directly: Location gets the text as given, while the href in the note has <, >,
  // & and " replaced by entities.
  testing::run([&]() -> asio::awaitable<void> { co_await redirect(w, r, "/a?x=<b>&y=\"1\""); });
  EXPECT_EQ(w.body(), "<a href=\"/a?x=&lt;b&gt;&amp;y=&#34;1&#34;\">Moved Permanently</a>.\n\n");
}

}  // namespace
}  // namespace http
