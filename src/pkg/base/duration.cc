/*
 * Converts between nanosecond durations and the compact unit text. FormatDuration writes right to
 * left into a fixed buffer, with fmtFrac and fmtInt sharing the write index through a pointer,
 * then copies out the filled tail. ParseDuration reads an optional sign and then number-unit
 * groups, summing an unsigned magnitude capped at 2^63 so that INT64_MIN can be produced, and
 * applies the sign at the end.
 */
#include "base/duration.h"

#include <limits>

namespace base {

namespace {

// Writes the fraction digits of v (prec of them) into the end of buf at *w,
// leaving out trailing zeros, and returns v with those digits removed.
uint64_t fmtFrac(char* buf, int* w, uint64_t v, int prec) {
  // Digits come out least significant first, so print stays false across trailing zeros. For
  // v=1500 and prec=3, both zeros are skipped, 5 and the dot are written, and 1 is returned;
  // fmtInt then gives 1.5.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--*w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--*w] = '.';
  return v;
}

// Writes a lone 0 for zero, so the seconds field is never empty, as in 1m0s.
void fmtInt(char* buf, int* w, uint64_t v) {
  if (v == 0) {
    buf[--*w] = '0';
    return;
  }
  while (v > 0) {
    buf[--*w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[40];
  int w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // The magnitude is computed in unsigned arithmetic, so INT64_MIN yields 2^63 without signed
  // overflow.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  constexpr uint64_t kSecond = 1'000'000'000;
  // Below one second the unit follows the size. For 1250000 ns, prec is 6 and the m branch is
  // taken; fmtFrac writes 25 and returns 1, giving 1.25ms.
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < 1'000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xb5';  // "µ" is C2 B5 in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(buf, &w, u, prec);
    fmtInt(buf, &w, u);
  } else {
    buf[--w] = 's';
    // All nine fraction digits are consumed, so u becomes whole seconds. The seconds field is
    // always written, minutes and hours only when the value reaches them, and hours are never
    // reduced further, which gives 168h0m0s.
    u = fmtFrac(buf, &w, u, 9);
    fmtInt(buf, &w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(buf, &w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(buf, &w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {

// This is the magnitude of INT64_MIN; a positive result is later held one below it.
constexpr uint64_t kMaxMagnitude = uint64_t(1) << 63;

Error invalid(std::string_view what, std::string_view orig) {
  std::string msg = "time: ";
  msg += what;
  msg += " \"";
  msg += orig;
  msg += '"';
  return Error(std::move(msg), ErrorKind::Invalid);
}

// Leading decimal digits of s as a number; sets overflow when it does not fit.
uint64_t leadingInt(std::string_view& s, bool* overflow) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    // Checked before multiplying so that x*10 cannot wrap uint64. On overflow, s is left
    // unconsumed.
    if (x > kMaxMagnitude / 10) {
      *overflow = true;
      return 0;
    }
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) {
      *overflow = true;
      return 0;
    }
  }
  s.remove_prefix(i);
  return x;
}

// Leading fraction digits: x is the value of the digits that still fit, scale
// the power of ten they stand for.
uint64_t leadingFraction(std::string_view& s, double* scale) {
  uint64_t x = 0;
  *scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    // Digits past what fits are still consumed but no longer counted, and scale stops growing
    // along with x, so x/scale keeps the precision that fitted. For ".5", x=5 and scale=10.
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    *scale *= 10;
  }
  s.remove_prefix(i);
  return x;
}

struct Unit {
  std::string_view name;
  uint64_t ns;
};
// Matched by exact comparison with the unit text; both micro signs map to microseconds.
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xc2\xb5s", 1'000},  // U+00B5 micro sign
    {"\xce\xbcs", 1'000},  // U+03BC Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Checked after the sign is removed, so "0", "+0" and "-0" all parse without a unit.
  if (s == "0") return Duration(0);
  // Empty text and a lone sign fail here.
  if (s.empty()) return tl::unexpected(invalid("invalid duration", orig));
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9')))
      return tl::unexpected(invalid("invalid duration", orig));
    size_t before = s.size();
    bool overflow = false;
    v = leadingInt(s, &overflow);
    if (overflow) return tl::unexpected(invalid("invalid duration", orig));
    // pre and post record whether digits came before and after the dot. "1.s" and ".5s" pass,
    // while "." or ".s" fail at the next check.
    bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t b = s.size();
      f = leadingFraction(s, &scale);
      post = b != s.size();
    }
    if (!pre && !post) return tl::unexpected(invalid("invalid duration", orig));
    // The unit is every character up to the next digit or dot, so a trailing space makes "s " an
    // unknown unit instead of being skipped.
    size_t i = 0;
    for (; i < s.size(); i++) {
      char c = s[i];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (i == 0) return tl::unexpected(invalid("missing unit in duration", orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    for (const Unit& k : kUnits) {
      if (k.name == u) unit = k.ns;
    }
    if (unit == 0) {
      std::string msg = "time: unknown unit \"";
      msg.append(u);
      msg += "\" in duration \"";
      msg.append(orig);
      msg += '"';
      return tl::unexpected(Error(std::move(msg), ErrorKind::Invalid));
    }
    // For "1.5h", v=1 becomes 3600e9 ns. Then f=5 with scale 10 adds 5*3600e9/10 = 1800e9, for a
    // total of 5400e9 ns, which is 90 minutes.
    if (v > kMaxMagnitude / unit) return tl::unexpected(invalid("invalid duration", orig));
    v *= unit;
    if (f > 0) {
      // The fractional part is computed in double and truncated toward zero when cast back.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return tl::unexpected(invalid("invalid duration", orig));
    }
    d += v;
    if (d > kMaxMagnitude) return tl::unexpected(invalid("invalid duration", orig));
  }
  // Negating in unsigned arithmetic lets d=2^63 become INT64_MIN. A positive result above 2^63-1
  // is rejected on the next line.
  if (neg) return Duration(static_cast<int64_t>(uint64_t(0) - d));
  if (d > kMaxMagnitude - 1) return tl::unexpected(invalid("invalid duration", orig));
  return Duration(static_cast<int64_t>(d));
}

}  // namespace base
