/*
 * Turns the gateway's token answers into three auth cookies plus a token-free body, expires those
 * cookies again, and puts credentials on requests sent to the gateway. handleTokenResponse chains
 * parseTokenResponse, authCookies and marshalTokenResponse, and strips the tokens before the body
 * goes back to the browser. newCookie reads the cookie options on every call, so a changed option
 * applies to the next cookie built. removeAuthCookies builds its cookies through the same
 * authCookies path, so the expired cookies carry the same attributes as the ones that were set.
 * setAuthHeader chooses the credential from the request path.
 */
#include "ui-server/auth_cookies.h"

#include <fmt/format.h>

#include "args/getters.h"
#include "base/text.h"
#include "ds/peer_json.h"
#include "http/url.h"
#include "log/log.h"
#include "ui-server/api.h"
#include "ui-server/guards.h"

namespace uiserver {

namespace {

// hasAccessCookie and setAuthHeader look cookies up by these same constants, so renaming one
// changes both what is set and what is read back.
constexpr std::string_view kLoggedIn = "zk-logged-in";
constexpr std::string_view kAccess = "zk-at";
constexpr std::string_view kRefresh = "zk-rt";

void setCookie(http::ResponseWriter& w, const http::Cookie& c) { http::addCookie(w.header(), c); }

// The comma test relies on `out` starting as exactly "{": with size 1 no comma is written, and
// after the first field the size is above 1, so every later key gets ",\"".
void appendKey(std::string& out, std::string_view key) {
  out += out.size() > 1 ? ",\"" : "\"";
  out += key;
  out += "\":";
}

}  // namespace

// Fails on invalid JSON or on a field of the wrong type. Fields that are absent keep their
// defaults: empty, 0 or false.
base::Result<tokenResponse> parseTokenResponse(std::string_view body) {
  auto doc = ds::ParseJSON(body);
  if (!doc) return base::Fail(doc.error());
  tokenResponse t;
  ds::FieldDecoder d("tokenResponse");
  d.field("accessToken", ds::into(&t.AccessToken))
      .field("refreshToken", ds::into(&t.RefreshToken))
      .field("accessExpire", ds::into(&t.AccessExpire))
      .field("refreshExpire", ds::into(&t.RefreshExpire))
      .field("loginURL", ds::into(&t.LoginURL))
      .field("mfaRequired", ds::into(&t.MFARequired))
      .field("mfaSetupRequired", ds::into(&t.MFASetupRequired))
      .field("mfaSetupURL", ds::into(&t.MFASetupURL))
      .field("mfaSetupOtpauthUrl", ds::into(&t.MFASetupOtpauthUrl));
  if (auto r = d.decode(*doc); !r) return base::Fail(r.error());
  return t;
}

// Each helper skips a field that holds its default, so an all-default record gives "{}". For
// example, AccessExpire 7 with everything else default gives {"accessExpire":7}. The calls below
// fix the key order.
std::string marshalTokenResponse(const tokenResponse& t) {
  std::string out = "{";
  auto text = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    appendKey(out, key);
    ds::AppendJSONString(out, v);
  };
  auto number = [&](std::string_view key, int64_t v) {
    if (v == 0) return;
    appendKey(out, key);
    out += std::to_string(v);
  };
  auto flag = [&](std::string_view key, bool v) {
    if (!v) return;
    appendKey(out, key);
    out += "true";
  };
  text("accessToken", t.AccessToken);
  text("refreshToken", t.RefreshToken);
  number("accessExpire", t.AccessExpire);
  number("refreshExpire", t.RefreshExpire);
  text("loginURL", t.LoginURL);
  flag("mfaRequired", t.MFARequired);
  flag("mfaSetupRequired", t.MFASetupRequired);
  text("mfaSetupURL", t.MFASetupURL);
  text("mfaSetupOtpauthUrl", t.MFASetupOtpauthUrl);
  out += "}";
  return out;
}

http::Cookie newCookie(std::string name, std::string value, http::SameSite sameSite, bool httpOnly) {
  http::Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.path = "/";
  c.domain = args::GetCookieDomain();
  c.secure = args::GetSecureCookies();
  c.httpOnly = httpOnly;
  c.sameSite = sameSite;
  return c;
}

// All three cookies are built even for an empty record. handleTokenResponse sends only those whose
// token is present, while removeAuthCookies sends all three.
std::array<http::Cookie, 3> authCookies(const tokenResponse& t) {
  auto loggedIn = newCookie(std::string(kLoggedIn), std::to_string(t.RefreshExpire), http::SameSite::Strict, false);
  loggedIn.expires = t.RefreshExpire;
  auto access = newCookie(std::string(kAccess), t.AccessToken, http::SameSite::Strict, true);
  access.expires = t.AccessExpire;
  auto refresh = newCookie(std::string(kRefresh), t.RefreshToken, http::SameSite::Strict, true);
  refresh.expires = t.RefreshExpire;
  return {std::move(loggedIn), std::move(access), std::move(refresh)};
}

base::Result<std::string> handleTokenResponse(http::ResponseWriter& w, std::string_view body) {
  auto t = parseTokenResponse(body);
  if (!t) return base::Fail(t.error());
  // A login URL is an instruction for the browser; it passes as written.
  if (!t->LoginURL.empty()) return std::string(body);
  // cookies[0] (zk-logged-in) and cookies[1] (zk-at) both follow the access token, so an answer
  // with only a refresh token sets just zk-rt.
  auto cookies = authCookies(*t);
  if (!t->AccessToken.empty()) {
    setCookie(w, cookies[0]);
    setCookie(w, cookies[1]);
  }
  if (!t->RefreshToken.empty()) setCookie(w, cookies[2]);
  // This must come after authCookies has copied the tokens. Empty text is dropped by
  // marshalTokenResponse, so both keys vanish from the returned body.
  t->AccessToken.clear();
  t->RefreshToken.clear();
  return marshalTokenResponse(*t);
}

// Starting from authCookies keeps the name, path, domain, Secure, HttpOnly and SameSite of the
// stored cookies. Only the expiry and the values differ.
void removeAuthCookies(http::ResponseWriter& w) {
  tokenResponse none;
  auto cookies = authCookies(none);
  cookies[0].value = "0";
  for (auto& c : cookies) {
    c.expires = 0;
    c.maxAge = -1;
    setCookie(w, c);
  }
}

// Only an exact name with a non-empty value counts, so zk-atx or "zk-at=" do not. Lines that fail
// to parse are skipped.
bool hasAccessCookie(const http::Headers& h) {
  for (auto line : h.values("Set-Cookie")) {
    auto c = http::parseSetCookie(line);
    if (c && c->name == kAccess && !c->value.empty()) return true;
  }
  return false;
}

// Only in.path picks the branch. The query that is edited is the one in out.url, which is rebuilt
// from parsed values.
void setAuthHeader(gatewayRequest& out, const http::Request& in, std::string_view accessToken) {
  const std::string& path = in.path;
  if (base::endsWith(path, "/auth/login") || matchesIdpCallback(path) ||
      base::endsWith(path, "/cdn/auth/passwordlesslogin")) {
    if (auto auth = in.headers.value("Authorization"); !auth.empty()) {
      out.headers.set("Authorization", auth);
      return;
    }
    // With no '?', q is npos and substr(0, npos) keeps the whole URL, so "/api/v1/auth/login"
    // becomes "/api/v1/auth/login?callback=...".
    auto q = out.url.find('?');
    std::string_view rawQuery = q == std::string::npos ? std::string_view() : std::string_view(out.url).substr(q + 1);
    http::Values values = http::parseQuery(rawQuery);
    // An empty callback value counts as absent and gets replaced.
    if (auto cb = values.get("callback"); !cb.empty()) {
      ulog::Debug("Keeping the IDP callback url from the request: {}", base::forLog(cb));
      return;
    }
    values.set("callback", requestScheme(in) + "://" + in.host + fmt::format("/api/v1/orgs/{}/callback", "_ID_"));
    out.url = out.url.substr(0, q) + "?" + values.encode();
    ulog::Debug("Set IDP callback url to: {}", out.url);
    return;
  }
  if (base::endsWith(path, "/auth/refresh")) {
    // Without a zk-rt cookie the header is just "refresh ". With duplicate zk-rt cookies, the test
    // shows that the first one is used.
    out.headers.set("Authorization", "refresh " + http::cookieValue(in.headers, kRefresh).value_or(""));
    return;
  }
  // An Authorization header sent by the browser is never copied on this path. Excluded paths get
  // no header at all.
  if (!isExcludedPath(in)) out.headers.set("Authorization", "bearer " + std::string(accessToken));
}

}  // namespace uiserver
