/*
 * Parses IP addresses and CIDR lists, and picks a request's client address from its peer address
 * and X-Forwarded-For value. An address is 16 bytes plus a family flag and a zone. unmap turns
 * IPv4-mapped IPv6 into IPv4 so that IPv4 prefixes match. ParseTrustedProxyCIDRs yields masked
 * prefixes, which contains compares bytewise. ResolveClientIP believes the header only when the
 * peer is inside a prefix, then walks it from the right past trusted hops.
 */
#include "helpers/client_ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/text.h"

namespace helpers {

namespace {

bool parseIPv4(std::string_view s, uint8_t out[4]) {
  auto parts = base::split(s, '.');
  if (parts.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    auto p = parts[i];
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    unsigned v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return false;
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

IPAddr IPAddr::unmap() const {
  // Invalid, already-IPv4 and unmapped addresses come back unchanged. A mapped address becomes
  // IPv4 from its last 4 bytes, and the result carries no zone.
  if (!valid || v4 || std::memcmp(bytes.data(), kMappedPrefix, 12) != 0) return *this;
  IPAddr a;
  a.valid = true;
  a.v4 = true;
  std::memcpy(a.bytes.data(), bytes.data() + 12, 4);
  return a;
}

std::string IPAddr::str() const {
  if (!valid) return "invalid IP";
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  std::string s(buf);
  if (!zone.empty()) s += "%" + zone;
  return s;
}

bool IPPrefix::contains(const IPAddr& a) const {
  // Any family mismatch or zoned address is outside. A mapped address unmapped by the caller is
  // IPv4, so it never matches an IPv6 prefix such as ::ffff:0:0/96.
  if (!a.valid || !addr.valid || a.v4 != addr.v4 || !a.zone.empty()) return false;
  // Example: bits 20 gives full 2 and rest 4. The first 2 bytes are compared, then byte 2 under
  // mask 0xf0. The prefix byte is not masked here because the prefix is stored masked. With bits
  // 32 on IPv4, byte 4 is never read. Bits 0 compares nothing and matches every address of the
  // family.
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(a.bytes.data(), addr.bytes.data(), static_cast<size_t>(full)) != 0) return false;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a.bytes[full] & mask) == addr.bytes[full];
}

std::string IPPrefix::str() const { return addr.str() + "/" + std::to_string(bits); }

IPAddr parseIP(std::string_view s) {
  IPAddr a;
  if (s.empty()) return a;
  if (s.find(':') == std::string_view::npos) {
    if (parseIPv4(s, a.bytes.data())) {
      a.valid = true;
      a.v4 = true;
    }
    return a;
  }
  std::string_view addr = s;
  // The zone starts after the first '%'. An empty zone makes the whole address invalid; the zone
  // text is not checked further.
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    addr = s.substr(0, pct);
    a.zone = std::string(s.substr(pct + 1));
    if (a.zone.empty()) return IPAddr{};
  }
  std::string text(addr);
  if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) != 1) return IPAddr{};
  a.valid = true;
  return a;
}

bool splitHostPort(std::string_view hp, std::string* host, std::string* port) {
  std::string_view h, p;
  // Bracketed form: "]" must be followed by ':', and the host inside keeps any zone. Unbracketed
  // form: the last colon splits, and a host with another colon is rejected, so "::1" and "a:b:c"
  // fail. The port may be empty ("host:") and is not checked for digits.
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    h = hp.substr(1, close - 1);
    p = hp.substr(close + 2);
  } else {
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = hp.substr(0, colon);
    p = hp.substr(colon + 1);
    if (h.find(':') != std::string_view::npos) return false;
  }
  // Stray brackets are rejected, e.g. "a]:1" or "[::1]:[1".
  if (h.find_first_of("[]") != std::string_view::npos || p.find_first_of("[]") != std::string_view::npos) {
    return false;
  }
  if (host) *host = std::string(h);
  if (port) *port = std::string(p);
  return true;
}

base::Result<std::vector<IPPrefix>> ParseTrustedProxyCIDRs(std::string_view text) {
  std::vector<IPPrefix> out;
  text = base::trimSpace(text);
  if (text.empty()) return out;
  for (auto raw : base::split(text, ',')) {
    std::string_view entry = base::trimSpace(raw);
    if (entry.empty()) continue;
    auto fail = [&](std::string_view reason) {
      return base::Fail(base::quote(entry) + ": " + std::string(reason), base::ErrorKind::Invalid);
    };
    auto slash = entry.rfind('/');
    // The last '/' splits address and length.
    if (slash == std::string_view::npos) return fail("no prefix length (\"/bits\")");
    std::string_view addrText = entry.substr(0, slash), bitsText = entry.substr(slash + 1);
    // Zones are refused before parsing, so every stored prefix has an empty zone, which contains
    // relies on.
    if (addrText.find('%') != std::string_view::npos) return fail("a prefix cannot carry an IPv6 zone");
    IPAddr a = parseIP(addrText);
    if (!a.valid) return fail("invalid IP address " + base::quote(addrText));
    int bits = -1;
    // Allows 1 to 3 characters with no leading zero, so "08" fails. "-1" passes this check and
    // from_chars reads it as -1, which the range check then rejects.
    if (bitsText.empty() || bitsText.size() > 3 || (bitsText.size() > 1 && bitsText[0] == '0')) {
      return fail("invalid prefix length " + base::quote(bitsText));
    }
    auto [ptr, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
    // from_chars stops at the first non-digit, so "8a" is caught by the end-pointer test.
    if (ec != std::errc() || ptr != bitsText.data() + bitsText.size()) {
      return fail("invalid prefix length " + base::quote(bitsText));
    }
    int max = a.v4 ? 32 : 128;
    if (bits < 0 || bits > max) {
      return fail("prefix length " + std::string(bitsText) + " out of range 0-" + std::to_string(max));
    }
    IPPrefix p;
    p.addr = a;
    p.bits = bits;
    size_t width = a.v4 ? 4 : 16;
    for (size_t i = 0; i < width; ++i) {
      int keep = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
      p.addr.bytes[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
    }
    out.push_back(p);
  }
  return out;
}

IPAddr parseRemoteHost(std::string_view remoteAddr) {
  std::string host;
  // A peer without a port is parsed whole as a bare address.
  if (!splitHostPort(remoteAddr, &host, nullptr)) host = std::string(remoteAddr);
  return parseIP(host).unmap();
}

bool isTrustedProxy(const IPAddr& a, const std::vector<IPPrefix>& prefixes) {
  if (!a.valid) return false;
  // Unmapping lets a peer on a dual-stack socket match IPv4 prefixes.
  IPAddr u = a.unmap();
  for (const auto& p : prefixes) {
    if (p.contains(u)) return true;
  }
  return false;
}

std::string ResolveClientIP(std::string_view remoteAddr, std::string_view forwardedFor,
                            const std::vector<IPPrefix>& prefixes) {
  if (prefixes.empty()) return std::string(remoteAddr);
  if (forwardedFor.empty() || !isTrustedProxy(parseRemoteHost(remoteAddr), prefixes)) {
    return std::string(remoteAddr);
  }
  auto pieces = base::split(forwardedFor, ',');
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    std::string_view piece = base::trimSpace(*it);
    if (piece.empty()) continue;
    IPAddr a = parseIP(piece);
    if (!a.valid) continue;
    if (!isTrustedProxy(a, prefixes)) return std::string(piece);
  }
  return std::string(remoteAddr);
}

}  // namespace helpers
