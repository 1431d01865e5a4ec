/*
 * Exercises the URL helpers declared in http/url.h with gtest: request-target parsing, the escape
 * and unescape pairs, lexical path cleaning, query strings and form encoding, and absolute URLs.
 * Most tests are tables whose rows give an input and either its expected parts or just whether it
 * must fail; each failing row also checks that the error kind is Invalid. SCOPED_TRACE or streamed
 * messages name the input of a failing row. CheckAgreesWithParse feeds the same texts to parseUrl
 * and checkUrl, so the two cannot drift apart in what they refuse or in the message they give.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(Url, RequestTargets) {
  struct Case {
    std::string_view target;
    bool ok;
    // For rows with ok false these expected parts are left empty and never compared.
    std::string_view path, query, authority;
  } cases[] = {
      {"/", true, "/", "", ""},
      {"/a/b?x=1&y", true, "/a/b", "x=1&y", ""},
      {"/a%20b%2Fc?q=%zz", true, "/a b/c", "q=%zz", ""},  // the query is not decoded here
      {"/a+b", true, "/a+b", "", ""},
      {"/?", true, "/", "", ""},
      {"*", true, "*", "", ""},
      {"http://example.com:8080/p?q", true, "/p", "q", "example.com:8080"},
      {"HTTPS://example.com", true, "/", "", "example.com"},
      {"", false, "", "", ""},
      {"a/b", false, "", "", ""},
      {"ftp://x/y", false, "", "", ""},
      {"http:///nohost", false, "", "", ""},
      {"/a%zzb", false, "", "", ""},
      {"/a%4", false, "", "", ""},
      {"/a%", false, "", "", ""},
      {"/index.html%00.png", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = parseRequestTarget(c.target);
    // ASSERT rather than EXPECT: a mismatch ends the test here, so t-> is never reached on an
    // error result.
    ASSERT_EQ(t.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(t.error().is(base::ErrorKind::Invalid));
      continue;
    }
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->rawQuery, c.query);
    EXPECT_EQ(t->authority, c.authority);
  }
}

TEST(Url, CleanPath) {
  struct Case {
    // Each row gives both results for one input. For "a/../.." cleanPath keeps the unrooted climb
    // and gives "..", while cleanRequestPath first roots it as "/a/../.." and so cannot climb past
    // "/".
    std::string_view in, clean, request;
  } cases[] = {
      {"", ".", "/"},
      {"/", "/", "/"},
      {"a", "a", "/a"},
      {"//a///b//", "/a/b", "/a/b/"},
      {"/a/./b/.", "/a/b", "/a/b"},
      {"/a/b/../c", "/a/c", "/a/c"},
      {"/a/b/../../..", "/", "/"},
      {"/../../x", "/x", "/x"},
      {"/a/..", "/", "/"},
      {"/a/../", "/", "/"},
      {"/a/b/..//", "/a", "/a/"},
      {"a/../..", "..", "/"},
      {"../a/../b", "../b", "/b"},
      {"/..a/b..", "/..a/b..", "/..a/b.."},
      {"/.well-known/x/", "/.well-known/x", "/.well-known/x/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.clean);
    // "/a/b/..//" shows the difference: both drop "b" and the slashes, but only the request form
    // keeps the trailing slash, giving "/a/" against "/a".
    EXPECT_EQ(cleanRequestPath(c.in), c.request);
  }
}

TEST(Url, Escaping) {
  // "ü" is two UTF-8 bytes, so it becomes two escapes, %C3%BC; "?", "#" and "%" are escaped while
  // ";=@:$&+,~" are in the kept set and pass through.
  EXPECT_EQ(escapePath("/a b/ü?#%x;=@:$&+,~"), "/a%20b/%C3%BC%3F%23%25x;=@:$&+,~");
  // The quote, parentheses, "!" and "*" are outside escapePath's kept set, so each becomes an
  // upper-case %XX.
  EXPECT_EQ(escapePath("/it's(1)!*"), "/it%27s%281%29%21%2A");
  EXPECT_EQ(queryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  // Lower-case hex ("%3d") is accepted on the way in, and "+" turns into a space only in query
  // decoding.
  EXPECT_EQ(*queryUnescape("a+b%26c%3d"), "a b&c=");
  EXPECT_EQ(*pathUnescape("a+b%2F"), "a+b/");
  // A bad escape gives an error result, which tests false.
  EXPECT_FALSE(queryUnescape("%g0"));
  // Round trips.
  for (std::string s : {"x y+z", "100%", "\x01\xff/?&="}) {
    // The round-trip inputs cover a literal "+", a bare "%" and raw bytes 0x01 and 0xff, which
    // must survive both escape schemes unchanged.
    EXPECT_EQ(*queryUnescape(queryEscape(s)), s);
    EXPECT_EQ(*pathUnescape(escapePath(s)), s);
  }
}

TEST(Url, QueryAndForms) {
  base::Error err;
  // Traced pair by pair: the empty pair between "&&" is skipped, "c" without "=" gets an empty
  // value, "bad=%zz" and "f;g=1" are both skipped, and "=empty" keeps an empty name; err holds
  // only the first failure, so it names "%zz" and not the ";".
  Values v = parseQuery("b=2&a=1&&a=x+y&c&d=&e=%41%42&bad=%zz&f;g=1&=empty", &err);
  EXPECT_EQ(err.message(), "invalid URL escape \"%zz\"");
  std::vector<Values::Entry> want = {{"b", "2"}, {"a", "1"}, {"a", "x y"}, {"c", ""},
                                     {"d", ""},  {"e", "AB"}, {"", "empty"}};
  EXPECT_EQ(v.entries(), want);
  EXPECT_EQ(v.get("a"), "1");
  EXPECT_EQ(v.getAll("a").size(), 2u);
  EXPECT_TRUE(v.has("c"));
  EXPECT_FALSE(v.has("bad"));
  EXPECT_EQ(v.get("missing"), "");

  Values f;
  f.add("redirect_uri", "https://ex.com/sso/callback?x=1");
  f.add("code", "a b");
  f.add("a", "2");
  f.add("a", "1");
  // encode sorts by name (a, code, redirect_uri) but keeps the two values of "a" in insertion
  // order, 2 then 1; the URL value has its ":", "/", "?" and "=" escaped.
  EXPECT_EQ(f.encode(), "a=2&a=1&code=a+b&redirect_uri=https%3A%2F%2Fex.com%2Fsso%2Fcallback%3Fx%3D1");
  // set replaces both earlier values of "a" by the single value 3.
  f.set("a", "3");
  f.del("code");
  EXPECT_EQ(f.encode(), "a=3&redirect_uri=https%3A%2F%2Fex.com%2Fsso%2Fcallback%3Fx%3D1");
  std::vector<Values::Entry> sorted = {{"a", "3"}, {"redirect_uri", "https://ex.com/sso/callback?x=1"}};
  // Parsing the encoded text back gives the entries in encode's sorted order, not in the order
  // they were added.
  EXPECT_EQ(parseQuery(f.encode()).entries(), sorted);
}

TEST(Url, AbsoluteUrls) {
  // The scheme comes back lower-cased, the path and fragment decoded, and the query left as
  // written.
  auto u = parseUrl("HTTPS://user:pw@api.example.com:8443/v1/a%20b?x=1&y=%2F#frag%21");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "api.example.com:8443");
  EXPECT_EQ(u->hostname(), "api.example.com");
  EXPECT_EQ(u->port(), "8443");
  EXPECT_EQ(u->path, "/v1/a b");
  EXPECT_EQ(u->rawQuery, "x=1&y=%2F");
  EXPECT_EQ(u->fragment, "frag!");
  EXPECT_EQ(u->requestUri(), "/v1/a%20b?x=1&y=%2F");
  // string() writes the fragment in its decoded form ("frag!") while the path is re-escaped.
  EXPECT_EQ(u->string(), "https://user:pw@api.example.com:8443/v1/a%20b?x=1&y=%2F#frag!");

  auto v6 = parseUrl("http://[::1]:9000");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->hostname(), "::1");
  EXPECT_EQ(v6->port(), "9000");
  // With no path at all, requestUri falls back to "/".
  EXPECT_EQ(v6->requestUri(), "/");

  // An escaped slash stays escaped on the way out.
  auto raw = parseUrl("http://h/a%2Fb");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->path, "/a/b");
  // rawPath is kept because escapePath("/a/b") would not reproduce "/a%2Fb"; escapedPath returns
  // the written form so the slash stays escaped.
  EXPECT_EQ(raw->escapedPath(), "/a%2Fb");

  for (std::string_view bad : {"", "no-scheme", "http:/x", "http://h:port/", "http://h/%zz", "http://a b/",
                               "1http://h/", "http://[::1/"}) {
    SCOPED_TRACE(bad);
    auto r = parseUrl(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::ErrorKind::Invalid));
  }
}

// The proxy checks each gateway URL with checkUrl: it must accept and refuse
// exactly what parseUrl does, with the same text.
TEST(Url, CheckAgreesWithParse) {
  for (std::string_view s :
       {"http://gw:8080/api/v1/x?y=1", "HTTPS://u@h:1/a%20b#f%21", "http://h:/", "http://[::1]:9000/p", "http://h",
        "", "no-scheme", "http:/x", "http://h:port/", "http://h/%zz", "http://h/%4", "http://h/a%", "http://a b/",
        "1http://h/", "http://[::1/", "http://[::1]:x/", "http://h/#%zz", "http://h/%zz#%yy", "http://h/?q=%zz",
        "ht+tp://h/x", "http://h/\x7f", "http://u@[::1]:80x/"}) {
    SCOPED_TRACE(s);
    auto parsed = parseUrl(s);
    auto checked = checkUrl(s);
    ASSERT_EQ(bool(parsed), bool(checked));
    if (!parsed) {
      EXPECT_EQ(checked.error().message(), parsed.error().message());
      EXPECT_TRUE(checked.error().is(base::ErrorKind::Invalid));
    }
  }
}

TEST(Url, SplitKeepsTheTargetAsWritten) {
  struct Case {
    const char* url;
    const char* target;
    const char* hostname;
    const char* port;
  };
  // target stops before "#", is "" for a bare host and starts with "?" when there is a query but
  // no path; the query escapes ("%2F") are left as written.
  for (const auto& c : std::vector<Case>{
           {"http://gw:8080/api/v1/x?b=2&a=%2F", "/api/v1/x?b=2&a=%2F", "gw", "8080"},
           {"https://gw", "", "gw", ""},
           {"http://gw?x=1", "?x=1", "gw", ""},
           {"http://[::1]:9/p?q#frag", "/p?q", "::1", "9"},
       }) {
    auto u = splitUrl(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().message();
    EXPECT_EQ(u->target, c.target) << c.url;
    EXPECT_EQ(u->hostname(), c.hostname) << c.url;
    EXPECT_EQ(u->port(), c.port) << c.url;
  }
}

}  // namespace
}  // namespace http
