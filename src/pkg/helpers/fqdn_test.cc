/*
 * One table of pattern and name pairs covering case folding, one-label wildcards, misplaced or
 * partial asterisks, empty strings, trailing dots and invalid characters.
 */
#include "helpers/fqdn.h"

#include <gtest/gtest.h>

namespace helpers {
namespace {

// The byte-equal cases pass even for invalid text, while case-different copies of that text fail.
// This shows equality is tried before validation.
TEST(ValidFQDNMatch, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"a.example.com", "a.example.com", true},
      {"A.Example.COM", "a.example.com", true},
      {"a.example.com", "A.EXAMPLE.com", true},
      {"a.example.com", "b.example.com", false},
      {"*.example.com", "a.example.com", true},
      {"*.example.com", "A-1.EXAMPLE.COM", true},
      {"*.Example.com", "a.example.com", true},
      {"*.example.com", "example.com", false},         // the zone itself
      {"*.example.com", "x.y.example.com", false},     // one label only
      {"*.example.com", "a.example.org", false},
      {"*.example.com", "-a.example.com", false},      // name not a host name
      {"*.example.com", "a_b.example.com", false},
      {"*.example.com", "*.example.com", true},        // byte-equal
      {"*.example.com", "*.EXAMPLE.com", false},       // not equal, name invalid
      {"*", "localhost", true},
      {"*", "a.b", false},
      {"a.*.example.com", "a.b.example.com", false},   // asterisk not first
      {"a*.example.com", "ab.example.com", false},     // partial label
      {"*a.example.com", "ba.example.com", false},
      {"**.example.com", "a.example.com", false},
      {"*.*.example.com", "a.b.example.com", false},
      {"", "a.example.com", false},
      {"*.example.com", "", false},
      {"", "", false},
      {"a.example.com.", "a.example.com", false},      // label counts differ
      {"a.example.com.", "a.example.com.", true},      // byte-equal
      {"*.example.com.", "a.example.com.", false},     // trailing dot: empty label
      {"a..com", "a..com", true},
      {"a..com", "A..com", false},
      {"*.ex_ample.com", "a.ex_ample.com", false},
  };
  // Each failure is labelled with both strings.
  for (const auto& c : cases) {
    EXPECT_EQ(ValidFQDNMatch(c.pattern, c.name), c.want) << c.pattern << " vs " << c.name;
  }
}

}  // namespace
}  // namespace helpers
