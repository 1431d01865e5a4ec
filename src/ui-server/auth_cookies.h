#pragma once
// The user's tokens live in cookies the page's scripts cannot read: token
// answers of the gateway become the cookies zk-logged-in, zk-at and zk-rt,
// and on the way out zk-at (or zk-rt on a refresh) becomes the gateway's
// Authorization header.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/cookie.h"
#include "http/http.h"
#include "ui-server/gateway_client.h"

namespace uiserver {

// The gateway's token record. Read with the peers' JSON rules (unknown keys
// ignored, keys matched exactly or else without regard to case, a wrong type
// is an error); written compact in this order with empty values left out.
struct tokenResponse {
  std::string AccessToken;         // "accessToken"
  std::string RefreshToken;        // "refreshToken"
  int64_t AccessExpire = 0;        // "accessExpire", seconds since the epoch
  int64_t RefreshExpire = 0;       // "refreshExpire"
  std::string LoginURL;            // "loginURL"
  bool MFARequired = false;        // "mfaRequired"
  bool MFASetupRequired = false;   // "mfaSetupRequired"
  std::string MFASetupURL;         // "mfaSetupURL"
  std::string MFASetupOtpauthUrl;  // "mfaSetupOtpauthUrl"
};
base::Result<tokenResponse> parseTokenResponse(std::string_view body);
std::string marshalTokenResponse(const tokenResponse& t);

// A cookie with Path "/", Domain from option cookie-domain (none when empty;
// a domain that is not a host name is left out, see http::setCookieLine) and
// Secure from option secure-cookies, both read now.
http::Cookie newCookie(std::string name, std::string value, http::SameSite sameSite, bool httpOnly);

// zk-logged-in (the refresh expiry in decimal, readable by scripts), zk-at
// and zk-rt (HttpOnly), all SameSite Strict, Expires at the token's expiry.
std::array<http::Cookie, 3> authCookies(const tokenResponse& t);

// Turns the gateway's token answer `body` into cookies on w and gives the
// body the browser may see: `body` unchanged when it holds a loginURL (no
// cookie then); otherwise the record without its tokens. Sets zk-logged-in
// and zk-at when there is an access token, then zk-rt when there is a
// refresh token. Error (nothing written): body is not a token record.
base::Result<std::string> handleTokenResponse(http::ResponseWriter& w, std::string_view body);

// Adds the three cookies again, expired: values "0", "" and "", Expires at
// the epoch, Max-Age=0, the other attributes as when set.
void removeAuthCookies(http::ResponseWriter& w);

// True when a Set-Cookie line of `h` sets zk-at to a non-empty value.
bool hasAccessCookie(const http::Headers& h);

// Puts the credentials for the gateway on `out` (built from `in`):
// - login-type paths (".../auth/login", identity-provider callbacks,
//   ".../cdn/auth/passwordlesslogin"): the browser's own Authorization when
//   it sent one; else a non-empty "callback" query parameter is kept; else
//   the query gets callback=<scheme>://<host>/api/v1/orgs/_ID_/callback
//   (the query re-encoded with keys sorted);
// - ".../auth/refresh": "refresh " and the zk-rt cookie;
// - any other path: "bearer " and `accessToken`, except on paths listed in
//   browser-security-exclusions, which get no Authorization at all.
void setAuthHeader(gatewayRequest& out, const http::Request& in, std::string_view accessToken);

}  // namespace uiserver
