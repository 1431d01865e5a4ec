/*
 * Drives spaHandler against a temporary directory of plain files, br and gz variants, and a
 * directory posing as a variant. Each request goes through a fresh handler and a RecordingWriter,
 * with option values from the fixture's testopts::Scope, which tests change with set. The checks
 * cover which file answers and the headers chosen: Cache-Control, Content-Encoding, Vary,
 * Content-Length, and the timeout cookie on every answer.
 */
#include "ui-server/spa.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "http/testing.h"
#include "test_options.h"

namespace uiserver {
namespace {

using http::testing::makeRequest;
using http::testing::RecordingWriter;

// Only bare tokens count. "br;q=1.0, gzip" yields gzip, because the br piece carries a parameter.
// "br, gzip" yields br because a bare br returns at once. "" and ",," leave the default empty
// choice.
TEST(NegotiateEncoding, OnlyBareTokensBrFirst) {
  struct Case {
    const char* in;
    const char* token;
    const char* suffix;
  } cases[] = {
      {"gzip, deflate, br", "br", ".br"},
      {"br, gzip", "br", ".br"},
      {"gzip", "gzip", ".gz"},
      {" GZIP ,deflate", "gzip", ".gz"},
      {"Br", "br", ".br"},
      {"br;q=1.0, gzip;q=0.5", "", ""},
      {"br;q=1.0, gzip", "gzip", ".gz"},
      {"gzip;q=0", "", ""},
      {"*", "", ""},
      {"x-gzip, deflate, identity", "", ""},
      {"", "", ""},
      {",,", "", ""},
  };
  for (const auto& c : cases) {
    auto got = negotiateEncoding(c.in);
    EXPECT_EQ(got.token, c.token) << c.in;
    EXPECT_EQ(got.suffix, c.suffix) << c.in;
  }
}

// 1m0s plus 10s is 70000 ms. 1.9999s plus 10s is 11.9999 s, which duration_cast truncates to
// 11999. Each set changes the key of the per-thread cache, so the line is rebuilt rather than
// reused.
TEST(APITimeoutCookie, FollowsCompileTimeoutAndSecureCookies) {
  testopts::Scope opts({{"compile-timeout", "1m0s"}, {"secure-cookies", "false"}});
  EXPECT_EQ(apiTimeoutCookie(), "zk-api-timeout=70000; Path=/; Max-Age=3600; SameSite=Strict");
  opts.set("compile-timeout", "2m");
  opts.set("secure-cookies", "true");
  EXPECT_EQ(apiTimeoutCookie(), "zk-api-timeout=130000; Path=/; Max-Age=3600; Secure; SameSite=Strict");
  opts.set("compile-timeout", "1.9999s");  // whole milliseconds, truncated
  EXPECT_EQ(apiTimeoutCookie(), "zk-api-timeout=11999; Path=/; Max-Age=3600; Secure; SameSite=Strict");
}

class SpaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/spa-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    put("index.html", "<!DOCTYPE html><html>index</html>");
    put("index.html.br", "INDEX-BR");
    put("assets/app.js", "console.log('plain');");
    put("assets/app.js.br", "BRBRBR");
    put("assets/app.js.gz", "GZGZGZGZ");
    put("assets/only-gz.css", "body{}");
    put("assets/only-gz.css.gz", "GZ");
    put("assets/dir-variant.js", "plain");
    // Opening this name succeeds, but fstat shows a directory rather than a regular file, so the
    // plain asset must be served instead.
    ASSERT_EQ(mkdir((dir_ + "/assets/dir-variant.js.br").c_str(), 0755), 0);
    put("noext", "just text");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void put(const std::string& name, const std::string& data) {
    std::filesystem::path path = dir_ + "/" + name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
  }

  RecordingWriter get(const std::string& target, const std::string& accept = "", const std::string& range = "",
                      const std::string& method = "GET") {
    // The trailing slash makes doubled slashes in the joined names, which cleanPath collapses.
    spaHandler h(dir_ + "/", "index.html");
    RecordingWriter w;
    auto r = makeRequest(method, target);
    if (!accept.empty()) r.headers.add("Accept-Encoding", accept);
    if (!range.empty()) r.headers.add("Range", range);
    http::testing::serve(h, w, r);
    return w;
  }

  std::string dir_;
  // compile-timeout 1m0s gives the cookie value 70000 in kCookie; cache 168h is 604800 seconds,
  // the max-age of kWeek.
  testopts::Scope opts_{{{"compile-timeout", "1m0s"},
                         {"secure-cookies", "true"},
                         {"cache", "168h0m0s"},
                         {"compress", "true"}}};
};

const char* kCookie = "zk-api-timeout=70000; Path=/; Max-Age=3600; Secure; SameSite=Strict";
const char* kIndex = "<!DOCTYPE html><html>index</html>";
const char* kWeek = "public, max-age=604800";

// "/../../etc/passwd" is rooted before cleaning, so it stays inside the directory, is not found,
// and falls back to the index. "/" names a directory, so it takes the index branch, which never
// looks for a variant.
TEST_F(SpaTest, Answers) {
  struct Case {
    const char* target;
    const char* accept;
    const char* range;
    int status;
    const char* body;
    const char* cacheControl;
    const char* encoding;
    const char* vary;
    const char* contentType;
    const char* contentLength;  // nullptr: not checked; "-": absent
  } cases[] = {
      {"/", "", "", 200, kIndex, "no-store", "", "", "text/html; charset=utf-8", "33"},
      // The index fallback never serves a variant, whatever the client offers.
      {"/", "br", "", 200, kIndex, "no-store", "", "", "text/html; charset=utf-8", "33"},
      {"/settings/users", "", "", 200, kIndex, "no-store", "", "", "text/html; charset=utf-8", nullptr},
      {"/assets", "", "", 200, kIndex, "no-store", "", "", "text/html; charset=utf-8", nullptr},
      {"/../../etc/passwd", "", "", 200, kIndex, "no-store", "", "", "text/html; charset=utf-8", nullptr},
      {"/assets/app.js", "", "", 200, "console.log('plain');", kWeek, "", "", "text/javascript; charset=utf-8", "21"},
      {"/assets/app.js", "gzip, deflate, br", "", 200, "BRBRBR", kWeek, "br", "Accept-Encoding",
       "text/javascript; charset=utf-8", "6"},
      {"/assets/app.js", "gzip", "", 200, "GZGZGZGZ", kWeek, "gzip", "Accept-Encoding",
       "text/javascript; charset=utf-8", "8"},
      {"/assets/app.js", "br;q=1.0, gzip;q=0.5", "", 200, "console.log('plain');", kWeek, "", "",
       "text/javascript; charset=utf-8", "21"},
      // No second choice: br is preferred and missing, so the plain file.
      {"/assets/only-gz.css", "br, gzip", "", 200, "body{}", kWeek, "", "", "text/css; charset=utf-8", "6"},
      // A directory is no compressed file.
      {"/assets/dir-variant.js", "br", "", 200, "plain", kWeek, "", "", "text/javascript; charset=utf-8", "5"},
      // Ranges on a variant count its compressed bytes; neither this handler nor
      // the file service sets a length then (the transport does).
      {"/assets/app.js", "br", "bytes=1-3", 206, "RBR", kWeek, "br", "Accept-Encoding",
       "text/javascript; charset=utf-8", "-"},
      {"/noext", "", "", 200, "just text", kWeek, "", "", "text/plain; charset=utf-8", "9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " accept=" + c.accept + " range=" + c.range);
    auto w = get(c.target, c.accept, c.range);
    const auto& h = w.sentHeaders();
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(h.value("Cache-Control"), c.cacheControl);
    EXPECT_EQ(h.value("Content-Encoding"), c.encoding);
    EXPECT_EQ(h.value("Vary"), c.vary);
    EXPECT_EQ(h.value("Content-Type"), c.contentType);
    if (c.contentLength && std::string_view(c.contentLength) == "-") {
      EXPECT_FALSE(h.has("Content-Length"));
    } else if (c.contentLength) {
      EXPECT_EQ(h.values("Content-Length"), std::vector<std::string_view>{c.contentLength});
    }
    // The cookie is added before the stat, so every branch carries it exactly once.
    EXPECT_EQ(h.values("Set-Cookie"), std::vector<std::string_view>{kCookie});
  }
}

// The body is empty, but Content-Length still comes from fstat of the variant: "BRBRBR" is 6
// bytes.
TEST_F(SpaTest, HeadOfVariant) {
  auto w = get("/assets/app.js", "br", "", "HEAD");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(w.sentHeaders().value("Content-Length"), "6");
  EXPECT_EQ(w.sentHeaders().value("Content-Encoding"), "br");
}

// The path ends in "/index.html", so even the br variant goes through serveFile and its redirect
// to "./". Cache-Control is kWeek because the file exists and the header was set before the
// redirect.
TEST_F(SpaTest, IndexHtmlRedirectsWithoutAStaleLength) {
  for (const char* accept : {"", "br"}) {
    SCOPED_TRACE(accept);
    auto w = get("/index.html", accept);
    const auto& h = w.sentHeaders();
    EXPECT_EQ(w.status(), 301);
    EXPECT_EQ(h.value("Location"), "./");
    EXPECT_EQ(h.value("Cache-Control"), kWeek);
    EXPECT_EQ(h.values("Set-Cookie"), std::vector<std::string_view>{kCookie});
    if (auto len = h.get("Content-Length")) {
      EXPECT_EQ(*len, std::to_string(w.body().size()));
    }
  }
}

// stat fails with ENOTDIR rather than ENOENT, so the answer is a 500, not the index. statErrorText
// lowers the first letter of the system text, since its second letter is already lowercase.
TEST_F(SpaTest, PathBelowARegularFileIsAServerError) {
  auto w = get("/index.html/x");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.sentHeaders().value("Cache-Control"), "no-store");
  EXPECT_EQ(w.sentHeaders().value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body(), "stat " + dir_ + "/index.html/x: not a directory\n");
  EXPECT_EQ(w.sentHeaders().values("Set-Cookie"), std::vector<std::string_view>{kCookie});
}

// With the index gone, the fallback's file service answers 404. The handler set no-store before
// calling it, yet the test expects no Cache-Control on that answer; the cookie stays.
TEST_F(SpaTest, MissingIndexIsNotFoundWithoutCacheHeader) {
  ASSERT_EQ(unlink((dir_ + "/index.html").c_str()), 0);
  auto w = get("/settings");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
  EXPECT_FALSE(w.sentHeaders().has("Cache-Control"));
  EXPECT_EQ(w.sentHeaders().values("Set-Cookie"), std::vector<std::string_view>{kCookie});
}

// The seconds are rounded by {:.0f}: 1.5 and 2.5 both give 2, and 400ms gives 0. A positive
// duration keeps the "public" form even when it rounds to 0.
TEST_F(SpaTest, CacheAndCompressOptions) {
  struct Case {
    const char* cache;
    const char* want;
  } cases[] = {
      {"0s", "no-store"},
      {"-1s", "no-store"},
      {"90m", "public, max-age=5400"},
      {"1.5s", "public, max-age=2"},  // halves to even
      {"2.5s", "public, max-age=2"},
      {"400ms", "public, max-age=0"},
  };
  for (const auto& c : cases) {
    opts_.set("cache", c.cache);
    EXPECT_EQ(get("/assets/app.js").sentHeaders().value("Cache-Control"), c.want) << c.cache;
  }
  // With compress off, negotiation is skipped entirely, so neither Content-Encoding nor Vary is
  // set.
  opts_.set("compress", "false");
  auto w = get("/assets/app.js", "br, gzip");
  EXPECT_EQ(w.body(), "console.log('plain');");
  EXPECT_FALSE(w.sentHeaders().has("Content-Encoding"));
  EXPECT_FALSE(w.sentHeaders().has("Vary"));
}

}  // namespace
}  // namespace uiserver
