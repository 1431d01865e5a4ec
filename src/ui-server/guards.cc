/*
 * Wraps an http::Handler in browser-security layers and builds the cross-origin guard.
 * secureHeadersHandler, preventCSRFHandler and corsHandler each skip their work when
 * isExcludedPath matches. Otherwise each sets response headers or checks the request, then
 * delegates to `next`. preventCSRFHandler asks protectedFor for a crossOriginProtection built from
 * the current trusted-origins value. protectedFor keeps one such handler cached in the csrfGuard
 * under its shared mutex and rebuilds it when the raw option string changes, dropping entries that
 * invalidOrigin (via parseLooseURL) refuses. corsHandler instead matches Origin against the
 * unfiltered list from splitCSV.
 */
#include "ui-server/guards.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "args/getters.h"
#include "base/text.h"
#include "log/log.h"

namespace uiserver {

namespace asio = boost::asio;

// For example " b ,a,, b" gives b, a, b: the empty piece between the two commas is dropped after
// trimming.
std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> out;
  for (auto piece : base::split(text, ',')) {
    piece = base::trimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

// Reads and splits the option again on each call, so a changed value applies to the next request;
// an empty option returns before splitting. The comparison is exact, so "/api/hooks/1" or
// "/API/hooks" do not match an entry "/api/hooks".
bool isExcludedPath(const http::Request& r) {
  std::string list = args::GetBrowserSecExclusions();
  if (list.empty()) return false;
  for (const auto& e : splitCSV(list)) {
    if (e == r.path) return true;
  }
  return false;
}

namespace {

// Exact string equality, used both for the filtered trusted list and for the raw CORS list.
bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The parts of a URL that the origin checks look at, read the lenient way
// browsers and servers write origins: a scheme is optional, an authority
// follows "//".
struct looseURL {
  // Lower-cased, without the ':'; empty when the input has no scheme.
  std::string scheme;
  std::string host;  // host and port as written (userinfo removed)
  std::string path;  // also an opaque part ("mailto:x")
  // Text after the first '?' that precedes the fragment, without the '?'; its escapes are not
  // checked.
  std::string rawQuery;
  // Text after the first '#', without the '#'; its %-escapes are checked.
  std::string fragment;
};

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Each '%' must be followed by two hex digits. The check i + 2 >= size catches a '%' in the last
// two positions before anything past the end is read. The error quotes up to three bytes from the
// '%', so "a%4" reports "%4".
base::Result<> checkEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) {
      std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
      return base::Fail("invalid URL escape " + base::quote(bad), base::ErrorKind::Invalid);
    }
  }
  return {};
}

// An empty remainder or a bare ":" passes, since all_of over no digits is true; ":8443" passes,
// ":port" does not.
bool validPort(std::string_view p) {  // ":" followed by digits, or nothing
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  return std::all_of(p.begin() + 1, p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Bytes from 0x80 up are accepted one by one so UTF-8 host names pass. '%' is allowed here because
// checkEscapes checks the escapes afterwards. '[', ']' and ':' let bracketed and ported hosts
// through.
bool validHostByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c >= 0x80) return true;  // internationalised names pass as written
  return std::string_view("-._~!$&'()*+,;=:[]%").find(static_cast<char>(c)) != std::string_view::npos;
}

base::Result<looseURL> parseLooseURL(std::string_view raw) {
  auto fail = [&](std::string reason) {
    return base::Fail("parse " + base::quote(raw) + ": " + reason, base::ErrorKind::Invalid);
  };
  // Control bytes are refused before any splitting, so none can hide inside a part.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  looseURL u;
  std::string_view rest = raw;
  // The fragment is cut first, so a '?' or ':' inside it cannot be taken for a query or scheme.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (auto e = checkEscapes(u.fragment); !e) return fail(e.error().message());
  }
  // Scans for a scheme: letters, and after the first byte also digits, '+', '-' or '.', up to a
  // ':'. A leading digit or symbol, or any other byte such as '/', ends the scan with no scheme,
  // so "example.com" and "/x" have none. A leading ':', as in "://nothing", is an error.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter) continue;
    if (other) {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = base::toLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  // The query is split only after the scheme is removed, so "mailto:x?y" keeps "x" as its path.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Without a leading '/', the remainder is an opaque path and no authority is read, so
  // "ui.example.com" gets an empty host.
  if (!base::startsWith(rest, "/")) {
    // With no scheme, a colon before any '/' is refused. "1a:b", whose leading digit stopped the
    // scan, fails here. "a/b:c" is kept, and so is a remainder with no ':' at all.
    if (u.scheme.empty()) {
      auto colon = rest.find(':');
      if (colon != std::string_view::npos && colon < rest.find('/')) {
        return fail("first path segment in URL cannot contain colon");
      }
    }
    u.path = std::string(rest);
    return u;
  }
  // Only "//" starts an authority; a single leading '/' skips this block, leaving host empty and
  // the whole remainder as path.
  if (base::startsWith(rest, "//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    // The authority ends at the next '/', or at the end when there is none, in which case the path
    // is empty.
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' separates the userinfo, so "a@b@host" keeps only "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A bracketed host may contain colons, so its port is read after ']' rather than after the
    // last ':'; "[::1]:8443" checks ":8443".
    if (base::startsWith(authority, "[")) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      if (!validPort(authority.substr(close + 1))) {
        return fail("invalid port " + base::quote(authority.substr(close + 1)) + " after host");
      }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      if (!validPort(authority.substr(colon))) {
        return fail("invalid port " + base::quote(authority.substr(colon)) + " after host");
      }
    }
    for (unsigned char c : authority) {
      if (!validHostByte(c)) return fail("invalid character " + base::quote(std::string(1, static_cast<char>(c))) + " in host name");
    }
    if (auto e = checkEscapes(authority); !e) return fail(e.error().message());
    u.host = std::string(authority);
  }
  // Path escapes are checked in the authority form and also for a path that began with a single
  // '/'.
  if (auto e = checkEscapes(rest); !e) return fail(e.error().message());
  u.path = std::string(rest);
  return u;
}

// Why `origin` cannot be a trusted origin; nothing when it can.
std::optional<std::string> invalidOrigin(const std::string& origin) {
  auto u = parseLooseURL(origin);
  if (!u) return fmt::format("invalid origin {}: {}", base::quote(origin), u.error().message());
  if (u->scheme.empty()) return fmt::format("invalid origin {}: scheme is required", base::quote(origin));
  if (u->host.empty()) return fmt::format("invalid origin {}: host is required", base::quote(origin));
  if (!u->path.empty() || !u->rawQuery.empty() || !u->fragment.empty()) {
    return fmt::format("invalid origin {}: path, query, and fragment are not allowed", base::quote(origin));
  }
  return std::nullopt;
}

// One build of the cross-origin protection: a fixed set of trusted origins.
class crossOriginProtection : public http::Handler {
 public:
  crossOriginProtection(std::vector<std::string> trusted, std::shared_ptr<http::Handler> next)
      : trusted_(std::move(trusted)), next_(std::move(next)) {}

  // Like every wrapper here, not a coroutine: it hands back the coroutine
  // that answers. Neither of those refers to this object, so a rebuild may
  // drop it while a request it let through still runs.
  asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override {
    if (allowed(r)) return next_->serve(w, r);
    // Both headers are quoted, so a missing one shows as "".
    ulog::Warning("Rejected cross-origin request: method={} path={} origin={} sec-fetch-site={}", r.method,
                  r.path, base::quote(r.headers.value("Origin")), base::quote(r.headers.value("Sec-Fetch-Site")));
    // Answered here without calling next_, so the multiplexer never sees the request.
    return http::plainError(w, 403, "cross-origin request forbidden");
  }

 private:
  // Decides in this order: safe methods by exact, case-sensitive name, then Sec-Fetch-Site when
  // the browser sent it, otherwise Origin. With Sec-Fetch-Site "same-site" or "cross-site", only
  // an exact match in trusted_ passes. So an Origin with a trailing '/', a sibling subdomain, or
  // no Origin at all is refused.
  bool allowed(const http::Request& r) const {
    if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") return true;
    std::string_view origin = r.headers.value("Origin");
    std::string_view site = r.headers.value("Sec-Fetch-Site");
    if (!site.empty()) {
      if (site == "same-origin" || site == "none") return true;
      return contains(trusted_, origin);
    }
    // No Sec-Fetch-Site: an older browser or not a browser at all.
    if (origin.empty()) return true;
    if (auto u = parseLooseURL(origin); u && u->host == r.host) return true;
    return contains(trusted_, origin);
  }

  // Holds only entries invalidOrigin accepted, in option order.
  const std::vector<std::string> trusted_;
  // The handler taken from csrfGuard::next_ when this guard was built.
  const std::shared_ptr<http::Handler> next_;
};

// Adds the security headers to the writer's header set before next_ runs, so whatever next_
// answers, including the guard's 403, carries them; excluded paths get none.
class secureHeadersHandler : public http::Handler {
 public:
  explicit secureHeadersHandler(std::shared_ptr<http::Handler> next) : next_(std::move(next)) {}
  asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override {
    if (!isExcludedPath(r)) {
      http::Headers& h = w.header();
      if (args::GetHSTS()) h.set("Strict-Transport-Security", "max-age=31536000");
      // Options are read per request; an empty csp or x-frame-options value omits that header
      // instead of sending it empty.
      if (std::string csp = args::GetCSP(); !csp.empty()) h.set("Content-Security-Policy", csp);
      h.set("X-Content-Type-Options", "nosniff");
      if (std::string xfo = args::GetXFrameOptions(); !xfo.empty()) h.set("X-Frame-Options", xfo);
    }
    return next_->serve(w, r);
  }

 private:
  const std::shared_ptr<http::Handler> next_;
};

// Keeps the csrfGuard rather than a guard handler, so each request looks up the handler for the
// option value current at that moment.
class preventCSRFHandler : public http::Handler {
 public:
  preventCSRFHandler(std::shared_ptr<csrfGuard> guard, std::shared_ptr<http::Handler> next)
      : guard_(std::move(guard)), next_(std::move(next)) {}
  asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override {
    // Excluded paths go straight to next_, bypassing every cross-origin check.
    if (isExcludedPath(r)) return next_->serve(w, r);
    // What the guard hands back does not refer to the guard, so a rebuild
    // may replace the cached one while this request still runs.
    return protectedFor(*guard_, args::GetTrustedOrigins())->serve(w, r);
  }

 private:
  const std::shared_ptr<csrfGuard> guard_;
  const std::shared_ptr<http::Handler> next_;
};

// Sets credentialed CORS headers for a listed Origin and answers preflights itself, never passing
// them on.
class corsHandler : public http::Handler {
 public:
  explicit corsHandler(std::shared_ptr<http::Handler> next) : next_(std::move(next)) {}
  asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override {
    if (isExcludedPath(r)) return next_->serve(w, r);
    std::string_view origin = r.headers.value("Origin");
    // The raw list: entries the guard refused to trust still count here.
    bool allowed = !origin.empty() && contains(splitCSV(args::GetTrustedOrigins()), origin);
    http::Headers& h = w.header();
    if (allowed) {
      // Echoes the request's Origin rather than "*", which credentialed responses require. Vary is
      // added with add, so other Vary values stay.
      h.set("Access-Control-Allow-Origin", origin);
      h.set("Access-Control-Allow-Credentials", "true");
      h.add("Vary", "Origin");
    }
    // A preflight is an OPTIONS carrying Access-Control-Request-Method. It gets 204 whether or not
    // the Origin is listed, but only a listed one gets the allow headers. A plain OPTIONS without
    // that header goes on to next_.
    if (r.method == "OPTIONS" && !r.headers.value("Access-Control-Request-Method").empty()) {
      if (allowed) {
        h.set("Access-Control-Allow-Methods", "GET, POST, HEAD, DELETE, PUT, PATCH, OPTIONS");
        h.set("Access-Control-Allow-Headers", "Origin, Accept, Content-Type, X-CSRF-Token, X-Requested-With");
      }
      w.writeHeader(204);
      return http::answered();
    }
    // Expose-Headers is added only on responses that reach next_, never on preflight answers.
    if (allowed) h.set("Access-Control-Expose-Headers", exposedHeaders());
    return next_->serve(w, r);
  }

 private:
  const std::shared_ptr<http::Handler> next_;
};

}  // namespace

// The cache key is the raw option string, so "a" and "a," build separate handlers even though
// their entries are equal. The shared lock serves the common case of an unchanged value.
std::shared_ptr<http::Handler> protectedFor(csrfGuard& guard, const std::string& origins) {
  {
    std::shared_lock lock(guard.mutex_);
    if (guard.protected_ && guard.origins_ == origins) return guard.protected_;
  }
  std::unique_lock lock(guard.mutex_);
  // Checked again under the exclusive lock because another thread may have built the handler
  // between the two locks; this keeps it to one build, and one set of warnings, per value.
  if (guard.protected_ && guard.origins_ == origins) return guard.protected_;
  std::vector<std::string> trusted;
  // Invalid entries are logged and skipped; the rest keep their order and duplicates.
  for (auto& entry : splitCSV(origins)) {
    if (auto why = invalidOrigin(entry)) {
      ulog::Warning("Ignoring invalid trusted origin {}: {}", base::quote(entry), *why);
      continue;
    }
    trusted.push_back(std::move(entry));
  }
  // Replacing protected_ releases the cache's reference to the previous handler, which is then
  // destroyed unless something else holds it.
  guard.protected_ = std::make_shared<crossOriginProtection>(std::move(trusted), guard.next_);
  // Stored under the same lock as the handler, so readers never see one updated without the other.
  guard.origins_ = origins;
  return guard.protected_;
}

std::shared_ptr<http::Handler> secureHeaders(std::shared_ptr<http::Handler> next) {
  return std::make_shared<secureHeadersHandler>(std::move(next));
}

std::shared_ptr<http::Handler> preventCSRF(std::shared_ptr<csrfGuard> guard, std::shared_ptr<http::Handler> next) {
  return std::make_shared<preventCSRFHandler>(std::move(guard), std::move(next));
}

std::shared_ptr<http::Handler> corsWrapper(std::shared_ptr<http::Handler> next) {
  return std::make_shared<corsHandler>(std::move(next));
}

// Reads the options on each call. With hsts off and csp and x-frame-options both set, this gives
// "Set-Cookie, Content-Security-Policy, X-Frame-Options".
std::string exposedHeaders() {
  std::string out = "Set-Cookie";
  if (args::GetHSTS()) out += ", Strict-Transport-Security";
  if (!args::GetCSP().empty()) out += ", Content-Security-Policy";
  if (!args::GetXFrameOptions().empty()) out += ", X-Frame-Options";
  return out;
}

}  // namespace uiserver
