#pragma once
// The client address reported to the API gateway: X-Forwarded-For is
// believed only as far as it was written by proxies the operator trusts
// (option trusted-proxy-cidrs); otherwise the connection's peer counts.
//
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is always taken as the IPv4
// address it carries before any comparison, so a peer reached over a
// dual-stack socket matches IPv4 prefixes.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace helpers {

// An IPv4 or IPv6 address, possibly with an IPv6 zone; or the invalid address
// (valid == false).
struct IPAddr {
  bool valid = false;
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4 bytes
  std::string zone;                 // IPv6 zone ("eth0"), "" when none

  // The IPv4 address of an IPv4-mapped IPv6 address; any other unchanged.
  IPAddr unmap() const;
  std::string str() const;
  bool operator==(const IPAddr&) const = default;
};

// A network prefix held in masked form (bits past `bits` are zero).
struct IPPrefix {
  IPAddr addr;
  int bits = 0;

  // True when `a` is of the prefix's family, carries no zone and its first
  // `bits` bits equal the prefix's.
  bool contains(const IPAddr& a) const;
  std::string str() const;  // "10.0.0.0/8"
};

// Parses a bare address: dotted-quad IPv4 (no leading zeros) or IPv6 with an
// optional "%zone". Nothing is unmapped here. An invalid address on failure.
IPAddr parseIP(std::string_view s);

// Splits "host:port", "[v6]:port" or "[v6%zone]:port". False when the text
// has no port, too many colons or misplaced brackets.
bool splitHostPort(std::string_view hostport, std::string* host, std::string* port);

// The option value as a list of masked prefixes: comma-separated CIDR
// entries, white space around them and empty entries ignored; an empty or
// blank text gives an empty list. The first malformed entry (a bare address,
// a length out of range, anything else) fails the whole list with
// "<entry in %q form>: <reason>", kind Invalid.
base::Result<std::vector<IPPrefix>> ParseTrustedProxyCIDRs(std::string_view text);

// The address part of a peer address ("ip:port", "[ipv6]:port", or a bare
// address), unmapped; the invalid address when it does not parse.
IPAddr parseRemoteHost(std::string_view remoteAddr);

// True when `a` is valid and inside one of the prefixes (after unmapping).
bool isTrustedProxy(const IPAddr& a, const std::vector<IPPrefix>& prefixes);

// The client address: with no prefixes, an untrusted peer or no
// X-Forwarded-For line, `remoteAddr` unchanged (port included). Otherwise the
// rightmost piece of `forwardedFor` that parses as a bare address and is not
// trusted, as written in the header (trimmed); `remoteAddr` when there is
// none. Never fails.
std::string ResolveClientIP(std::string_view remoteAddr, std::string_view forwardedFor,
                            const std::vector<IPPrefix>& prefixes);

}  // namespace helpers
