#include "http/h1_wire.h"

#include <gtest/gtest.h>

namespace http::detail {
namespace {

TEST(H1Wire, HeaderLines) {
  struct Case {
    std::string_view name, value, out;
  } cases[] = {
      {"Content-Type", "application/json", "Content-Type: application/json\r\n"},
      {"X-Empty", "", "X-Empty: \r\n"},
      // A value can never start a header line of its own.
      {"X-Split", "a\r\nSet-Cookie: x=1", "X-Split: a  Set-Cookie: x=1\r\n"},
      {"X-Lf", "\nb\r", "X-Lf:  b \r\n"},
      // Names that are not tokens are not written at all.
      {"Bad Name", "v", ""},
      {"Bad:Name", "v", ""},
      {"", "v", ""},
  };
  for (const auto& c : cases) {
    std::string out = "HTTP/1.1 200 OK\r\n";
    appendHeader(out, c.name, c.value);
    EXPECT_EQ(out, "HTTP/1.1 200 OK\r\n" + std::string(c.out)) << c.name;
  }
}

}  // namespace
}  // namespace http::detail
