/*
 * Percent-decoding and encoding, request-target parsing, lexical path cleaning, ordered query
 * values and absolute URL parsing for the HTTP code. splitUrl cuts a URL into views over the input
 * and validates its escapes. parseUrl builds an owning Url from those views, decoding path and
 * fragment, and keeps rawPath only when re-escaping the path would not reproduce it; escapedPath,
 * requestUri and string rely on that. Values keeps entries in insertion order and allows repeated
 * names; encode sorts them by name.
 */
#include "http/url.h"

#include <algorithm>

#include "base/text.h"

namespace http {

namespace {

// Returns the digit's value, or -1 for a non-hex character; callers test for a negative result
// before using it.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Upper-case digits, indexed by a byte's high and low nibble.
constexpr char kHex[] = "0123456789ABCDEF";

// Decodes %XX escapes, plus '+' as space when plusIsSpace. A short or non-hex escape fails with up
// to three bytes quoted, e.g. "a%4" reports "%4". Decoded bytes may be any value, NUL included.
base::Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The size test comes first so s[i + 1] and s[i + 2] are read only when they exist.
      if (s.size() - i < 3 || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return base::Fail("invalid URL escape " + base::quote(bad), base::ErrorKind::Invalid);
      }
      // E.g. "%2F" gives 2*16 + 15 = 47, '/'.
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Anything not kept, including '%', '?', '#' and space, is escaped, so an escaped path never opens
// a query or fragment.
bool keepInPath(unsigned char c) {
  if (isUnreserved(c)) return true;
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

bool keepInFragment(unsigned char c) {
  return keepInPath(c) || c == '?' || c == '!' || c == '(' || c == ')' || c == '*';
}

template <class Keep>
std::string escapeWith(std::string_view s, Keep keep) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool hasControlOrSpace(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // Controls, space and DEL; bytes from 0x80 up pass.
    return c <= 0x20 || c == 0x7f;
  });
}

// A host as written without port and IPv6 brackets ("[::1]:80" -> "::1").
std::string_view hostnameOf(std::string_view h) {
  // Bracketed: the text inside the brackets, or everything after '[' when ']' is missing.
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    return close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1);
  }
  auto colon = h.rfind(':');
  return colon == std::string_view::npos ? h : h.substr(0, colon);
}

// The port of a host as written ("[::1]:80" -> "80"), "" when none.
std::string_view portOf(std::string_view h) {
  // The colon search starts at ']' so colons inside an IPv6 literal are skipped: "[::1]" has no
  // port, "host:80" gives "80".
  size_t from = 0;
  if (!h.empty() && h.front() == '[') {
    from = h.find(']');
    if (from == std::string_view::npos) return {};
  }
  auto colon = h.find(':', from);
  return colon == std::string_view::npos ? std::string_view() : h.substr(colon + 1);
}

}  // namespace

base::Result<std::string> pathUnescape(std::string_view s) { return unescape(s, false); }
base::Result<std::string> queryUnescape(std::string_view s) { return unescape(s, true); }

std::string escapePath(std::string_view path) { return escapeWith(path, keepInPath); }

// Only unreserved bytes are kept and space becomes '+', so "a b&c" gives "a+b%26c", which
// queryUnescape turns back.
std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

base::Result<RequestTarget> parseRequestTarget(std::string_view target) {
  RequestTarget t;
  if (target.empty()) return base::Fail("empty request target", base::ErrorKind::Invalid);
  if (target == "*") {
    t.path = "*";
    return t;
  }
  std::string_view rest = target;
  if (target.front() != '/') {
    // Absolute form, which clients send to proxies and servers must accept.
    auto colon = target.find("://");
    // With no "://" the scheme is empty and fails the check, so colon + 3 is never used with npos.
    std::string_view scheme = colon == std::string_view::npos ? std::string_view() : target.substr(0, colon);
    if (!base::iequals(scheme, "http") && !base::iequals(scheme, "https")) {
      return base::Fail("invalid request target " + base::quote(target), base::ErrorKind::Invalid);
    }
    rest = target.substr(colon + 3);
    size_t end = rest.find_first_of("/?");
    t.authority = std::string(rest.substr(0, end));
    if (t.authority.empty()) {
      return base::Fail("invalid request target " + base::quote(target), base::ErrorKind::Invalid);
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  auto q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  if (q != std::string_view::npos) t.rawQuery = std::string(rest.substr(q + 1));
  // Without a '%' there is nothing to decode, so the decoder's copy is skipped.
  if (rawPath.find('%') == std::string_view::npos) {
    t.path = std::string(rawPath);
  } else {
    auto p = pathUnescape(rawPath);
    if (!p) return base::Fail(p.error());
    t.path = std::move(*p);
  }
  if (t.path.find('\0') != std::string::npos) {
    // No file or route has a NUL in its name, and C interfaces would cut
    // the path there.
    return base::Fail("invalid NUL in request path", base::ErrorKind::Invalid);
  }
  if (t.path.empty()) t.path = "/";
  return t;
}

// Lexical cleaning: repeated slashes collapse, "." drops, ".." removes the segment before it, a
// trailing slash drops and an empty result is ".". E.g. "/a/./b/../../c//d" gives "/c/d" and
// "a/../../b" gives "../b".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out += '/';
  // `dotdot` marks where ".." can no longer back up: past the root, or past
  // leading ".." segments of a relative path.
  size_t dotdot = out.size();
  size_t i = rooted ? 1 : 0;
  const size_t n = p.size();
  while (i < n) {
    if (p[i] == '/') {
      ++i;
    } else if (p[i] == '.' && (i + 1 == n || p[i + 1] == '/')) {
      ++i;
    } else if (p[i] == '.' && p[i + 1] == '.' && (i + 2 == n || p[i + 2] == '/')) {
      i += 2;
      if (out.size() > dotdot) {
        // Walks back to the '/' before the last segment, or to `dotdot`: "/a/b" becomes "/a", and
        // "/a" becomes "/".
        size_t cut = out.size() - 1;
        while (cut > dotdot && out[cut] != '/') --cut;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A '/' goes only between segments, never after the root's own slash.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      while (i < n && p[i] != '/') out += p[i++];
    }
  }
  // A relative path that cancels out, such as "a/..", leaves nothing.
  if (out.empty()) return ".";
  return out;
}

// Roots the path, cleans it and restores a trailing slash the input had: "a/b/" gives "/a/b/" and
// "" gives "/".
std::string cleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p.front() != '/') {
    rooted.reserve(p.size() + 1);
    rooted += '/';
    rooted += p;
    p = rooted;
  }
  std::string np = cleanPath(p);
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

void Values::add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

// Replaces the first match in place, keeping its position, and removes any later ones: [a=1, b=2,
// a=3] with set(a, 9) becomes [a=9, b=2].
void Values::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == name; });
  if (it == entries_.end()) {
    add(name, value);
    return;
  }
  it->second.assign(value);
  auto first = it - entries_.begin();
  // The removal starts after the kept entry, so it cannot remove it.
  entries_.erase(std::remove_if(entries_.begin() + first + 1, entries_.end(),
                                [&](const Entry& e) { return e.first == name; }),
                 entries_.end());
}

void Values::del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return e.first == name; });
}

bool Values::has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == name; });
}

// An absent name and an empty value both give an empty view; has() tells them apart. Views point
// into entries_ and are invalidated when a later add reallocates it.
std::string_view Values::get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (e.first == name) return e.second;
  }
  return {};
}

std::vector<std::string_view> Values::getAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_) {
    if (e.first == name) out.emplace_back(e.second);
  }
  return out;
}

// Sorts pointers by name; the stable sort keeps the order of values under one name. add(b,1),
// add(a,2), add(b,3) gives "a=2&b=1&b=3".
std::string Values::encode() const {
  std::vector<const Entry*> sorted;
  sorted.reserve(entries_.size());
  for (const auto& e : entries_) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->first < b->first; });
  std::string out;
  for (const Entry* e : sorted) {
    if (!out.empty()) out += '&';
    out += queryEscape(e->first);
    out += '=';
    out += queryEscape(e->second);
  }
  return out;
}

// Splits on '&' and skips empty pairs; a pair containing ';' or a bad escape is dropped, but
// parsing goes on. Only the first error reaches firstError, which may be null. A pair without '='
// gets an empty value: "a=1&&b&c=%zz" gives a=1 and b="".
Values parseQuery(std::string_view raw, base::Error* firstError) {
  Values v;
  bool failed = false;
  auto fail = [&](base::Error e) {
    if (!failed && firstError) *firstError = std::move(e);
    failed = true;
  };
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      fail(base::Error("invalid semicolon separator in query", base::ErrorKind::Invalid));
      continue;
    }
    auto eq = pair.find('=');
    auto name = queryUnescape(pair.substr(0, eq));
    if (!name) {
      fail(name.error());
      continue;
    }
    std::string value;
    if (eq != std::string_view::npos) {
      auto val = queryUnescape(pair.substr(eq + 1));
      if (!val) {
        fail(val.error());
        continue;
      }
      value = std::move(*val);
    }
    v.add(*name, value);
  }
  return v;
}

std::string_view Url::hostname() const { return hostnameOf(host); }
std::string_view Url::port() const { return portOf(host); }
std::string_view UrlView::hostname() const { return hostnameOf(host); }
std::string_view UrlView::port() const { return portOf(host); }

// rawPath is used only while it still decodes to `path`, so a path changed after parsing is
// escaped again instead.
std::string Url::escapedPath() const {
  if (!rawPath.empty()) {
    auto decoded = pathUnescape(rawPath);
    if (decoded && *decoded == path) return rawPath;
  }
  return escapePath(path);
}

// An empty path is sent as "/"; the query is appended as stored, without escaping.
std::string Url::requestUri() const {
  std::string out = escapedPath();
  if (out.empty()) out = "/";
  if (!rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  return out;
}

std::string Url::string() const {
  std::string out = scheme;
  out += "://";
  if (!userinfo.empty()) {
    out += userinfo;
    out += '@';
  }
  out += host;
  std::string p = escapedPath();
  // A relative path gets a '/' so it does not run into the host.
  if (!p.empty() && p.front() != '/') out += '/';
  out += p;
  if (!rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  if (!fragment.empty()) {
    out += '#';
    out += escapeWith(fragment, keepInFragment);
  }
  return out;
}

namespace {

// The check of unescape, without the copy.
base::Result<> checkEscapes(std::string_view s) {
  // Steps 3 past each escape, so "%25%41" is checked as two escapes, with the same error text as
  // unescape.
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3)) {
    if (s.size() - i < 3 || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
      return base::Fail("invalid URL escape " + base::quote(bad), base::ErrorKind::Invalid);
    }
  }
  return {};
}

}  // namespace

// The parts are views into `s`, which must outlive the result. The fragment is cut off first, then
// the "//" is required; the target is path plus query, then the query is split off, userinfo is
// split at the last '@', and the port, brackets and path escapes are checked.
base::Result<UrlView> splitUrl(std::string_view s) {
  auto invalid = [&](std::string_view why) {
    return base::Fail("parse " + base::quote(s) + ": " + std::string(why), base::ErrorKind::Invalid);
  };
  if (hasControlOrSpace(s)) return invalid("invalid character in URL");
  UrlView u;
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return invalid("missing protocol scheme");
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return invalid("first path segment in URL cannot contain colon");
  }
  u.scheme = s.substr(0, colon);
  std::string_view rest = s.substr(colon + 1);
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = rest.substr(hash + 1);
    u.hasFragment = true;
    if (auto ok = checkEscapes(u.fragment); !ok) return invalid(ok.error().message());
    rest = rest.substr(0, hash);
  }
  // Only URLs with an authority are accepted, so "mailto:x" fails.
  if (!base::startsWith(rest, "//")) return invalid("missing host");
  rest = rest.substr(2);
  auto endOfHost = rest.find_first_of("/?");
  u.target = endOfHost == std::string_view::npos ? std::string_view() : rest.substr(endOfHost);
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    u.rawQuery = rest.substr(q + 1);
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.rawPath = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    u.userinfo = authority.substr(0, at);
    u.hasUserinfo = true;
    authority = authority.substr(at + 1);
  }
  u.host = authority;
  std::string_view port = portOf(authority);
  if (!port.empty() || (!authority.empty() && authority.back() == ':')) {
    // A port with a non-digit, such as "h:8a", is refused; an empty port after a trailing ':'
    // passes.
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return invalid("invalid port " + base::quote(port) + " after host");
    }
  }
  if (!authority.empty() && authority.front() == '[' && authority.find(']') == std::string_view::npos) {
    return invalid("missing ']' in host");
  }
  if (auto ok = checkEscapes(u.rawPath); !ok) return invalid(ok.error().message());
  return u;
}

// The scheme is lower-cased, and path and fragment are decoded without '+' as space. rawPath is
// kept only when re-escaping differs: "/a%2Fb" decodes to "/a/b", which escapes to "/a/b", so the
// original is kept and escapedPath returns it.
base::Result<Url> parseUrl(std::string_view s) {
  auto parts = splitUrl(s);
  if (!parts) return base::Fail(parts.error());
  Url u;
  u.scheme = base::toLower(parts->scheme);
  // The escapes were checked: decoding cannot fail.
  if (parts->hasFragment) u.fragment = *pathUnescape(parts->fragment);
  u.rawQuery = std::string(parts->rawQuery);
  if (parts->hasUserinfo) u.userinfo = std::string(parts->userinfo);
  u.host = std::string(parts->host);
  // splitUrl checked the path's escapes, so this decoding cannot fail.
  u.path = *pathUnescape(parts->rawPath);
  if (escapePath(u.path) != parts->rawPath) u.rawPath = std::string(parts->rawPath);
  return u;
}

// Validates with splitUrl alone, without building a Url.
base::Result<> checkUrl(std::string_view s) {
  auto parts = splitUrl(s);
  if (!parts) return base::Fail(parts.error());
  return {};
}

}  // namespace http
