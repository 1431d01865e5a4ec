#pragma once
// Cookies in the form of RFC 6265: reading the Cookie request header and
// writing Set-Cookie lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"

namespace http {

enum class SameSite { Default, Lax, Strict, None };

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  // Seconds since the epoch; written as Expires when set and its year >= 1601.
  std::optional<int64_t> expires;
  // > 0: Max-Age=N; < 0: the cookie is being deleted (Max-Age=0); 0: none.
  int64_t maxAge = 0;
  bool httpOnly = false;
  bool secure = false;
  SameSite sameSite = SameSite::Default;
};

// The Set-Cookie line of c: name=value; Path=; Domain= (leading dot dropped);
// Expires=; Max-Age=; HttpOnly; Secure; SameSite=, each when it applies.
// Nothing in c can add an attribute or a header line:
// - bytes a cookie value may not carry (RFC 6265 cookie-octets plus space
//   and comma) are dropped, and the drop is logged at warning level; a value
//   with a space or comma is written in double quotes;
// - bytes of the path outside printable ASCII, and ";", are dropped (logged);
// - a domain that is not a host name (letters, digits, "-", "_" in dotted
//   labels) or an IPv4 literal is left out whole, logged: the cookie is then
//   host-only.
// "" (logged) when the name is not a valid token.
std::string setCookieLine(const Cookie& c);
// Adds the Set-Cookie line of c to h; false (nothing added) when
// setCookieLine gives "".
bool addCookie(Headers& h, const Cookie& c);

// Parses one Set-Cookie line (name, value and the attributes written above;
// unknown attributes are ignored, Max-Age <= 0 reads as maxAge -1). Nothing
// when the name=value pair is not well formed.
std::optional<Cookie> parseSetCookie(std::string_view line);
// The well-formed Set-Cookie lines of a header map, in order.
std::vector<Cookie> readSetCookies(const Headers& h);

// IMF-fixdate of a moment in seconds since the epoch:
// "Thu, 01 Jan 1970 00:00:00 GMT".
std::string httpDate(int64_t unix);
// The reverse of httpDate; nothing for any other form.
std::optional<int64_t> parseHTTPDate(std::string_view s);

// The cookies of every Cookie header of a request, in order; pairs that are
// not well formed are skipped.
std::vector<Cookie> readCookies(const Headers& h);
// The value of the first cookie named `name`.
std::optional<std::string> cookieValue(const Headers& h, std::string_view name);

}  // namespace http
