/*
 * Table tests for CIDR list parsing, host:port splitting, the trust check and client address
 * resolution, all through the public functions.
 */
#include "helpers/client_ip.h"

#include <gtest/gtest.h>

namespace helpers {
namespace {

// A parse failure is recorded and an empty list is returned, so the calling test carries on. gtest
// builds the streamed message only when the check fails, so r.error() is read only then.
std::vector<IPPrefix> prefixes(std::string_view text) {
  auto r = ParseTrustedProxyCIDRs(text);
  EXPECT_TRUE(r) << text << ": " << r.error().message();
  return r ? *r : std::vector<IPPrefix>{};
}

TEST(ParseTrustedProxyCIDRs, Lists) {
  struct Case { std::string in; std::string want; };  // prefixes joined by " "
  for (const auto& tc : std::vector<Case>{
           {"", ""},
           {"  ", ""},
           {" , ,", ""},
           {"10.1.2.3/8", "10.0.0.0/8"},
           {" 10.0.0.0/8 ,, 192.168.1.77/24,fd00::1/8 ", "10.0.0.0/8 192.168.1.0/24 fd00::/8"},
           {"0.0.0.0/0,::/0", "0.0.0.0/0 ::/0"},
           {"1.2.3.4/32,2001:db8::1/128", "1.2.3.4/32 2001:db8::1/128"},
           {"2001:db8::ff/121", "2001:db8::80/121"},
       }) {
    std::string got;
    for (const auto& p : prefixes(tc.in)) got += (got.empty() ? "" : " ") + p.str();
    EXPECT_EQ(got, tc.want) << tc.in;
  }
}

TEST(ParseTrustedProxyCIDRs, OneBadEntryFailsAll) {
  // One entry per kind of error: a bare address, a length too large or negative, a non-address,
  // trailing characters, an empty length, a zone, and leading zeros in the address or the length.
  for (std::string in : {"10.0.0.0/8, 10.0.0.1", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "x/8",
                         "10.0.0.0/8a", "10.0.0.0/", "fe80::%eth0/64", "010.0.0.0/8", "10.0.0.0/08"}) {
    auto r = ParseTrustedProxyCIDRs(in);
    ASSERT_FALSE(r) << in;
    EXPECT_TRUE(r.error().is(base::ErrorKind::Invalid));
  }
  auto r = ParseTrustedProxyCIDRs("10.0.0.0/8, 10.0.0.1");
  // rfind(..., 0) == 0 tests for a prefix: the message starts with the quoted bad entry, even
  // though a good entry came before it.
  EXPECT_EQ(r.error().message().rfind("\"10.0.0.1\": ", 0), 0u) << r.error().message();
}

TEST(SplitHostPort, Forms) {
  struct Case { std::string in; bool ok; std::string host, port; };
  for (const auto& tc : std::vector<Case>{
           {"1.2.3.4:80", true, "1.2.3.4", "80"},
           {"[::1]:443", true, "::1", "443"},
           {"[fe80::1%eth0]:1", true, "fe80::1%eth0", "1"},
           {"host:", true, "host", ""},
           {"1.2.3.4", false, "", ""},
           {"::1", false, "", ""},
           {"[::1]", false, "", ""},
           {"a:b:c", false, "", ""},
       }) {
    std::string h, p;
    EXPECT_EQ(splitHostPort(tc.in, &h, &p), tc.ok) << tc.in;
    if (tc.ok) {
      EXPECT_EQ(h, tc.host);
      EXPECT_EQ(p, tc.port);
    }
  }
}

TEST(IsTrustedProxy, FamiliesZonesAndMapped) {
  // The mapped range ::ffff:0:0/96 is listed to show that unmapped addresses do not fall into it.
  auto list = prefixes("10.0.0.0/8, 2001:db8::/32, ::ffff:0:0/96");
  struct Case { std::string addr; bool want; };
  for (const auto& tc : std::vector<Case>{
           {"10.9.8.7", true},
           {"11.0.0.1", false},
           {"::ffff:10.1.1.1", true},  // counts as 10.1.1.1
           {"::ffff:11.1.1.1", false},  // an IPv4 address is never inside an IPv6 prefix
           {"2001:db8::5", true},
           {"2001:db8::5%eth0", false},
           {"2001:db9::5", false},
           {"", false},
           {"bogus", false},
       }) {
    EXPECT_EQ(isTrustedProxy(parseIP(tc.addr), list), tc.want) << tc.addr;
  }
  // parseRemoteHost strips brackets and port and unmaps. "nonsense:1" splits but its host does not
  // parse.
  EXPECT_EQ(parseRemoteHost("[::ffff:10.0.0.1]:5000").str(), "10.0.0.1");
  EXPECT_EQ(parseRemoteHost("10.0.0.1").str(), "10.0.0.1");
  EXPECT_FALSE(parseRemoteHost("nonsense:1").valid);
}

TEST(ResolveClientIP, Table) {
  auto trusted = prefixes("10.0.0.0/8, 2001:db8::/32");
  struct Case { std::string remote, xff; bool withList; std::string want; };
  for (const auto& tc : std::vector<Case>{
           // No list: the peer, port included, whatever the header says.
           {"10.0.0.1:5000", "1.1.1.1", false, "10.0.0.1:5000"},
           // Untrusted peer: header ignored.
           {"8.8.8.8:5000", "1.1.1.1", true, "8.8.8.8:5000"},
           // Trusted peer, client then trusted hop: the client.
           {"10.0.0.1:5000", "203.0.113.7, 10.2.2.2", true, "203.0.113.7"},
           // A made-up address on the left cannot displace the real client.
           {"10.0.0.1:5000", "6.6.6.6, 203.0.113.7", true, "203.0.113.7"},
           // Empty, only trusted, or only unusable pieces: the peer.
           {"10.0.0.1:5000", "", true, "10.0.0.1:5000"},
           {"10.0.0.1:5000", "10.3.3.3, 10.4.4.4", true, "10.0.0.1:5000"},
           {"10.0.0.1:5000", "1.2.3.4:80, [2001:db9::1], word, ,", true, "10.0.0.1:5000"},
           // Mapped peer counts as IPv4; a mapped piece is unmapped for the
           // test but given back as written.
           {"[::ffff:10.0.0.1]:5000", "  203.0.113.9 ", true, "203.0.113.9"},
           {"[::ffff:10.0.0.1]:5000", "::ffff:10.9.9.9", true, "[::ffff:10.0.0.1]:5000"},
           {"[::ffff:10.0.0.1]:5000", "::ffff:203.0.113.9", true, "::ffff:203.0.113.9"},
           {"[2001:db8::1]:443", "2001:db9::7", true, "2001:db9::7"},
           {"[::ffff:8.8.8.8]:5000", "203.0.113.9", true, "[::ffff:8.8.8.8]:5000"},
       }) {
    // withList false passes an empty list, which makes the peer win unconditionally.
    EXPECT_EQ(ResolveClientIP(tc.remote, tc.xff, tc.withList ? trusted : std::vector<IPPrefix>{}), tc.want)
        << tc.remote << " / " << tc.xff;
  }
}

}  // namespace
}  // namespace helpers
