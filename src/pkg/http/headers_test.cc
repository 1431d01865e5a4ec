#include "http/headers.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(Headers, CanonicalKeys) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"content-type", "Content-Type"}, {"X-QUERY-COUNT", "X-Query-Count"}, {"etag", "Etag"},
      {"x-", "X-"},                     {"a b", "a b"},                     {"x_y-z", "X_y-Z"},
      {"", ""},                         {"Sec-Fetch-Site", "Sec-Fetch-Site"},
      // Common names in any other case than their own still get recased.
      {"content-security-policy", "Content-Security-Policy"}, {"ETAG", "Etag"}, {"x-forwarded-for", "X-Forwarded-For"},
      {"Set-cookie", "Set-Cookie"},     {"Date ", "Date "},                 {"Dat", "Dat"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.out) << c.in;
}

TEST(Headers, MultipleValuesLookupsWithoutCase) {
  Headers h;
  h.add("set-cookie", "a=1");
  h.add("Content-Type", "text/plain");
  h.add("SET-COOKIE", "b=2");
  EXPECT_EQ(h.values("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_EQ(h.entries()[0].first, "Set-Cookie");
  EXPECT_EQ(h.value("content-type"), "text/plain");
  EXPECT_EQ(h.value("missing"), "");
  EXPECT_FALSE(h.get("missing"));

  // set replaces every value and keeps the first one's place.
  h.set("set-cookie", "c=3");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.entries()[0], (Headers::Entry{"Set-Cookie", "c=3"}));
  h.del("SET-cookie");
  EXPECT_FALSE(h.has("Set-Cookie"));
  // An empty value is present.
  h.set("Content-Type", "");
  EXPECT_TRUE(h.has("content-type"));
  EXPECT_EQ(h.get("Content-Type"), std::optional<std::string_view>(""));
}

}  // namespace
}  // namespace http
