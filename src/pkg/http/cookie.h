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
// Bytes a cookie value may not carry are dropped (and the drop is logged); a
// value with a space or comma is written in double quotes. "" when the name
// is not a valid token.
std::string setCookieLine(const Cookie& c);

// The cookies of every Cookie header of a request, in order; pairs that are
// not well formed are skipped.
std::vector<Cookie> readCookies(const Headers& h);
// The value of the first cookie named `name`.
std::optional<std::string> cookieValue(const Headers& h, std::string_view name);

}  // namespace http
