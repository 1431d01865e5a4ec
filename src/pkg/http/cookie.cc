/*
 * Builds and reads cookie headers. setCookieLine filters a Cookie's name, value, path and domain
 * so that no input can add an attribute or a header line, then appends the attributes in a fixed
 * order. readCookies, cookieValue and parseSetCookie split header text on ";" and keep only pairs
 * whose name passes isValidName and whose value passes parseValue. Dates go both ways through
 * civilFromDays and daysFromCivil, which are pure day-count arithmetic with no time zone or clock;
 * httpDate, parseHTTPDate and the year check on Expires all share them. Logging happens only on
 * the writing side, where dropped bytes or a refused domain are reported at warning level.
 */
#include "http/cookie.h"

#include <cstdio>

#include "base/text.h"
#include "http/headers.h"
#include "log/log.h"

namespace http {

namespace {

// Every cookie name, whether written or read, goes through this one check, so a name that
// setCookieLine refuses is also skipped by the readers.
bool isValidName(std::string_view name) { return isToken(name); }

// cookie-octet of RFC 6265 plus space and comma, which browsers accept inside
// a quoted value and which our peers write that way.
bool isWritableValueByte(unsigned char c) {
  return c == 0x20 || c == 0x21 || (c >= 0x23 && c <= 0x2B) || c == 0x2C ||
         (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) || (c >= 0x5D && c <= 0x7E);
}

// What we accept when reading a value a browser sent: printable ASCII except
// the double quote, semicolon and backslash.
bool isReadableValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != ';' && c != '\\';
}

// Path attribute: printable ASCII without ";" so that it can never end the
// attribute early.
bool isPathByte(unsigned char c) { return c >= 0x20 && c < 0x7F && c != ';'; }

// Copies in with every byte that ok rejects removed and the rest kept in order. It logs one
// warning per call, however many bytes were dropped; field and name appear only in that message.
// Example: "/a;b\n" through isPathByte gives "/ab" and one warning.
template <class Pred>
std::string keepBytes(std::string_view in, Pred ok, std::string_view field, std::string_view name) {
  std::string out;
  out.reserve(in.size());
  bool dropped = false;
  for (unsigned char c : in) {
    if (ok(c)) out.push_back(static_cast<char>(c));
    else dropped = true;
  }
  if (dropped) {
    ulog::Warning("Invalid bytes in the {} of cookie {}; dropping them", field, base::quote(name));
  }
  return out;
}

bool isLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

bool isIPv4Literal(std::string_view s) {
  auto parts = base::split(s, '.');
  if (parts.size() != 4) return false;
  for (auto p : parts) {
    if (p.empty() || p.size() > 3) return false;
    int v = 0;
    for (unsigned char c : p) {
      if (!isDigit(c)) return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
  }
  return true;
}

// A host name a Domain attribute may carry: dot-separated labels of letters,
// digits, "-" and "_", no label empty, longer than 63 bytes or starting or
// ending with "-", and at least one letter (an all-digit name must be an IPv4
// literal); or an IPv4 literal.
bool isDomainName(std::string_view d) {
  // 253 bytes is the overall cap. An IPv4 literal is accepted before the label rules run, since
  // those rules would reject it for having no letter.
  if (d.empty() || d.size() > 253) return false;
  if (isIPv4Literal(d)) return true;
  bool letter = false;
  for (auto label : base::split(d, '.')) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label) {
      // Underscore counts toward the letter requirement, so "my_host" passes while "1234" does
      // not.
      if (isLetter(c) || c == '_') letter = true;
      else if (!isDigit(c) && c != '-') return false;
    }
  }
  return letter;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Shifts the count so that each computed year starts in March, which puts the leap day at the
  // end of the year; 146097 is the number of days in 400 Gregorian years.
  z += 719468;
  // Floor division by the era length, so negative day counts land in the earlier era instead of
  // rounding toward zero.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March (0 to 11), so values 10 and 11 are January and February; those
  // belong to the next civil year, hence the +1 to the year below.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Inverse of civilFromDays: January and February count as months 10 and 11 of the previous year,
  // so the leap day falls last. Example: daysFromCivil(1970, 1, 1) works out to era 4, doe 135080,
  // and 584388 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Indexed by days since the epoch modulo 7, and day 0 was a Thursday, which is why the list starts
// there.
constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Rounds toward negative infinity: floorDiv(-1, 86400) is 0 - 1 = -1, not 0, so a moment before
// the epoch falls on the previous day.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Only the year is used, for the 1601 cutoff in setCookieLine.
int64_t yearOf(int64_t unix) {
  int64_t y;
  unsigned m, d;
  civilFromDays(floorDiv(unix, 86400), &y, &m, &d);
  return y;
}

// Default gives an empty view, which setCookieLine takes as the signal to omit SameSite.
std::string_view sameSiteText(SameSite s) {
  switch (s) {
    case SameSite::Lax: return "Lax";
    case SameSite::Strict: return "Strict";
    case SameSite::None: return "None";
    case SameSite::Default: break;
  }
  return {};
}

// Strips one pair of surrounding double quotes; every remaining byte must be
// readable.
std::optional<std::string> parseValue(std::string_view raw) {
  // Quotes are removed only when the value both starts and ends with one; a lone quote stays and
  // then fails the byte check. An empty or absent value gives an empty string, not nothing.
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (unsigned char c : raw) {
    if (!isReadableValueByte(c)) return std::nullopt;
  }
  return std::string(raw);
}

std::optional<int64_t> parseInt(std::string_view s) {
  // More than 18 characters is refused, which keeps v within int64_t. A leading "-" is the only
  // sign allowed, and "-" alone fails.
  if (s.empty() || s.size() > 18) return std::nullopt;
  bool neg = false;
  if (s.front() == '-') {
    neg = true;
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }
  int64_t v = 0;
  for (unsigned char c : s) {
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

}  // namespace

std::string httpDate(int64_t unix) {
  // Splits into whole days and the second within the day. With floorDiv, unix -1 gives days -1 and
  // secs 86399, printed as 23:59:59.
  int64_t days = floorDiv(unix, 86400);
  int64_t secs = unix - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, &y, &m, &d);
  // Adding 7 before the second modulo keeps negative day counts in 0..6: days -1 gives 6, which is
  // kDays[6], "Wed".
  int64_t wd = ((days % 7) + 7) % 7;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02d:%02d:%02d GMT", kDays[wd], d, kMonths[m - 1],
                static_cast<long long>(y), static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  return buf;
}

// Accepts only the 29-byte IMF-fixdate, read at fixed offsets: day at 5, month name at 8, year at
// 12, and the time fields at 17, 20 and 23. The weekday letters at 0 to 2 are never compared.
std::optional<int64_t> parseHTTPDate(std::string_view s) {
  // "Thu, 01 Jan 1970 00:00:00 GMT"
  if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s.substr(25) != " GMT") return std::nullopt;
  // Returns -1 on any non-digit. The range checks below then reject it, because every field must
  // be at least 0 and the day at least 1.
  auto num = [&](size_t pos, size_t len) -> int64_t {
    int64_t v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (!isDigit(static_cast<unsigned char>(s[i]))) return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  int64_t day = num(5, 2), year = num(12, 4), hh = num(17, 2), mm = num(20, 2), ss = num(23, 2);
  if (day < 1 || year < 0 || hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 || ss > 60) return std::nullopt;
  if (s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' || s[22] != ':') return std::nullopt;
  // month stays 0 when none of the twelve names match, and that refuses the text.
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i) {
    if (s.substr(8, 3) == kMonths[i]) month = i + 1;
  }
  if (month == 0 || day > 31) return std::nullopt;
  // Example: "Thu, 01 Jan 1970 00:00:10 GMT" gives daysFromCivil(1970, 1, 1) = 0, so the result is
  // 0 * 86400 + 10 = 10.
  return daysFromCivil(year, month, static_cast<unsigned>(day)) * 86400 + hh * 3600 + mm * 60 + ss;
}

std::string setCookieLine(const Cookie& c) {
  // An invalid name returns before anything is built, so callers such as addCookie can test for
  // the empty string.
  if (!isValidName(c.name)) {
    ulog::Warning("Invalid cookie name {}; not writing the cookie", base::quote(c.name));
    return {};
  }
  std::string out;
  // 96 bytes is headroom for the attributes; it only sizes the first allocation.
  out.reserve(c.name.size() + c.value.size() + 96);
  out += c.name;
  out += '=';
  std::string value = keepBytes(c.value, isWritableValueByte, "value", c.name);
  // Quoting is decided after filtering, so only a space or comma that survived keepBytes causes
  // quotes, and the quotes wrap the filtered value.
  if (value.find_first_of(" ,") != std::string::npos) {
    out += '"';
    out += value;
    out += '"';
  } else {
    out += value;
  }
  // An empty path or domain writes no attribute at all.
  if (!c.path.empty()) {
    out += "; Path=";
    out += keepBytes(c.path, isPathByte, "path", c.name);
  }
  if (!c.domain.empty()) {
    std::string_view d = c.domain;
    // One leading dot is dropped before validation, so ".example.com" is written as
    // Domain=example.com.
    if (d.front() == '.') d.remove_prefix(1);
    if (isDomainName(d)) {
      out += "; Domain=";
      out += d;
    } else {
      // Writing any part of it could add attributes; a host-only cookie is
      // the safe fallback.
      ulog::Warning("Invalid domain {} for cookie {}; leaving the Domain attribute out",
                    base::quote(c.domain), base::quote(c.name));
    }
  }
  // An Expires before year 1601 is left out entirely rather than clamped. The Expires test shows
  // -11644473601 omitted, while one second later is written.
  if (c.expires && yearOf(*c.expires) >= 1601) {
    out += "; Expires=";
    out += httpDate(*c.expires);
  }
  // Any negative maxAge is written as Max-Age=0, which asks the browser to delete the cookie at
  // once; zero writes nothing.
  if (c.maxAge > 0) {
    out += "; Max-Age=";
    out += std::to_string(c.maxAge);
  } else if (c.maxAge < 0) {
    out += "; Max-Age=0";
  }
  if (c.httpOnly) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  if (auto ss = sameSiteText(c.sameSite); !ss.empty()) {
    out += "; SameSite=";
    out += ss;
  }
  return out;
}

// Adds a header line only when setCookieLine produced one, so a refused name leaves h unchanged.
bool addCookie(Headers& h, const Cookie& c) {
  std::string line = setCookieLine(c);
  if (line.empty()) return false;
  h.add("Set-Cookie", line);
  return true;
}

// Header names are matched case-insensitively and every Cookie header is read in header order, so
// duplicates of one name all appear, earliest first.
std::vector<Cookie> readCookies(const Headers& h) {
  std::vector<Cookie> out;
  for (const auto& [name, line] : h) {
    if (!base::iequals(name, "Cookie")) continue;
    for (auto part : base::split(base::trimSpace(line), ';')) {
      part = base::trimSpace(part);
      if (part.empty()) continue;
      // A part without "=" is a bare name with an empty value. The name is not trimmed before "=",
      // so "a = b" yields the name "a " (with its space) and the value " b".
      std::string_view n = part, v;
      if (auto eq = part.find('='); eq != std::string_view::npos) {
        n = part.substr(0, eq);
        v = part.substr(eq + 1);
      }
      // An invalid name or an unreadable value skips only that pair; parsing continues with the
      // next one.
      if (!isValidName(n)) continue;
      auto value = parseValue(v);
      if (!value) continue;
      Cookie c;
      c.name = std::string(n);
      c.value = std::move(*value);
      out.push_back(std::move(c));
    }
  }
  return out;
}

// The same walk as readCookies, without building the list: the proxy looks
// up its token cookie on every call.
std::optional<std::string> cookieValue(const Headers& h, std::string_view name) {
  // Splits by hand with find(';') rather than base::split, so no list of parts is built. The cases
  // where it must agree with readCookies are pinned by the ValueAgreesWithTheList test.
  for (const auto& [header, line] : h) {
    if (!base::iequals(header, "Cookie")) continue;
    std::string_view rest = base::trimSpace(line);
    for (;;) {
      const size_t semi = rest.find(';');
      std::string_view part = base::trimSpace(rest.substr(0, semi));
      if (!part.empty()) {
        std::string_view n = part, v;
        if (auto eq = part.find('='); eq != std::string_view::npos) {
          n = part.substr(0, eq);
          v = part.substr(eq + 1);
        }
        // The exact, case-sensitive name comparison runs first. A match whose value fails
        // parseValue does not end the search, so a later readable cookie of the same name is still
        // found.
        if (n == name && isValidName(n)) {
          if (auto value = parseValue(v)) return value;
        }
      }
      // The final part has no ";" after it, and the loop ends only after handling it.
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return std::nullopt;
}

// Unlike readCookies, the name is trimmed around "=", and a first part with no "=" makes the whole
// line fail.
std::optional<Cookie> parseSetCookie(std::string_view line) {
  auto parts = base::split(base::trimSpace(line), ';');
  std::string_view first = base::trimSpace(parts[0]);
  auto eq = first.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view n = base::trimSpace(first.substr(0, eq));
  if (!isValidName(n)) return std::nullopt;
  auto value = parseValue(first.substr(eq + 1));
  if (!value) return std::nullopt;
  Cookie c;
  c.name = std::string(n);
  c.value = std::move(*value);
  // Attribute names are compared lower-cased and unknown ones are ignored; when an attribute
  // repeats, the last one wins.
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view attr = base::trimSpace(parts[i]);
    if (attr.empty()) continue;
    std::string_view key = attr, val;
    if (auto e = attr.find('='); e != std::string_view::npos) {
      key = attr.substr(0, e);
      val = attr.substr(e + 1);
    }
    std::string lower = base::toLower(key);
    if (lower == "path") {
      c.path = std::string(val);
    } else if (lower == "domain") {
      if (!val.empty() && val.front() == '.') val.remove_prefix(1);
      // The domain is stored lower-cased with one leading dot removed, so "Example.com" reads back
      // as "example.com".
      c.domain = base::toLower(val);
    } else if (lower == "expires") {
      // Only the IMF-fixdate is understood here; any other Expires text leaves expires unset.
      if (auto t = parseHTTPDate(val)) c.expires = *t;
    } else if (lower == "max-age") {
      // A zero or negative Max-Age becomes -1, which setCookieLine writes back as Max-Age=0; an
      // unparsable number leaves maxAge at 0.
      if (auto v = parseInt(val)) c.maxAge = *v > 0 ? *v : -1;
    } else if (lower == "httponly") {
      c.httpOnly = true;
    } else if (lower == "secure") {
      c.secure = true;
    } else if (lower == "samesite") {
      std::string s = base::toLower(val);
      // Any value other than lax, strict or none (compared case-insensitively) resets sameSite to
      // Default, which writes no attribute.
      c.sameSite = s == "lax" ? SameSite::Lax : s == "strict" ? SameSite::Strict
                   : s == "none" ? SameSite::None : SameSite::Default;
    }
  }
  return c;
}

// Lines that fail parseSetCookie are dropped silently; the rest keep their order.
std::vector<Cookie> readSetCookies(const Headers& h) {
  std::vector<Cookie> out;
  for (auto line : h.values("Set-Cookie")) {
    if (auto c = parseSetCookie(line)) out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace http
