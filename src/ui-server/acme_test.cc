/*
 * Tests acmeStore through a recording HTTP writer: which paths and methods are answered, the
 * Content-Type and body of each answer, replacing and removing tokens, and concurrent reads that
 * happen while a writer keeps replacing the same token.
 */
#include "ui-server/acme.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "http/testing.h"

namespace uiserver {
namespace {

struct Answer {
  int status;
  std::string contentType;
  std::string body;
};

// Runs the handler once and gathers the status, the Content-Type that was sent and the body.
Answer fetch(acmeStore& store, std::string method, std::string target) {
  http::testing::RecordingWriter w;
  auto r = http::testing::makeRequest(std::move(method), std::move(target));
  http::testing::serve(store, w, r);
  return {w.status(), std::string(w.sentHeaders().value("Content-Type")), w.body()};
}

TEST(AcmeStore, ServesStoredTokensOnly) {
  acmeStore store;
  store.add("tok-1", "tok-1.key-auth");
  // A solution stored under the empty token is never served, because an empty token gets a 404.
  store.add("", "never served");
  store.add("a/b", "nested");
  store.add("empty", "");

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/.well-known/acme-challenge/tok-1", 200, "tok-1.key-auth"},
      {"POST", "/.well-known/acme-challenge/tok-1", 200, "tok-1.key-auth"},
      {"GET", "/.well-known/acme-challenge/TOK-1", 404, "404 page not found\n"},
      {"GET", "/.well-known/acme-challenge/", 404, "404 page not found\n"},
      {"GET", "/.well-known/acme-challenge/unknown", 404, "404 page not found\n"},
      {"GET", "/.well-known/acme-challenge/a/b", 200, "nested"},
      {"GET", "/.well-known/acme-challenge/empty", 200, ""},
      // Without the prefix the whole path is the token.
      {"GET", "/tok-1", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Answer a = fetch(store, c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
    // Answers other than 200 come from http::plainError, which sends the charset form of the
    // Content-Type.
    EXPECT_EQ(a.contentType, c.status == 200 ? "text/plain" : "text/plain; charset=utf-8") << c.target;
  }
  store.add("/tok-1", "whole path");
  // Without the prefix the whole path, leading slash included, is the token, so "/tok-1" matches
  // only once it is stored.
  EXPECT_EQ(fetch(store, "GET", "/tok-1").body, "whole path");
}

TEST(AcmeStore, ReplaceAndRemove) {
  acmeStore store;
  store.add("t", "first");
  store.add("t", "second");
  EXPECT_EQ(fetch(store, "GET", "/.well-known/acme-challenge/t").body, "second");
  store.remove("t");
  // Removing the same token twice, or a token that was never added, must leave the store unchanged
  // and must not fail.
  store.remove("t");
  store.remove("never-there");
  EXPECT_EQ(fetch(store, "GET", "/.well-known/acme-challenge/t").status, 404);
  EXPECT_FALSE(store.get("t"));
}

TEST(AcmeStore, ReadersSeeWholeSolutionsWhileWritersChangeThem) {
  acmeStore store;
  std::string a(4096, 'a'), b(4096, 'b');
  store.add("t", a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The writer alternates the value of "t" between two different 4096-byte strings, 2000 times
    // in a row.
    for (int i = 0; i < 2000; ++i) store.add("t", i % 2 ? a : b);
    stop = true;
  });
  int torn = 0;
  while (!stop) {
    auto s = store.get("t");
    // A read counts as torn if the value is missing or matches neither full string.
    if (!s || (*s != a && *s != b)) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace uiserver
