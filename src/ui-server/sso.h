#pragma once
// Single sign-on: a link to /sso (organisation in the "org" query parameter
// or implied by the Host through option sso-org-hosts) sends the browser to
// that organisation's identity provider, which the controller names; on the
// browser's return to /sso/callback the authorization code is exchanged for
// tokens through the API gateway. The browser ends on "/login/sso" with the
// token cookies, or on "/login" with query parameters saying why not.
//
// The flow keeps no state of its own: what a browser is doing lives in two
// short-lived cookies, zk-sso-tried (the loop guard) and zk-sso-state (the
// organisation and the state token the identity provider must hand back).
// Every outcome is a 302 to the application, except a 405 for methods other
// than GET and HEAD; every answer carries "Cache-Control: no-store".
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "http/http.h"
#include "ui-server/api.h"
#include "ui-server/sso_starter.h"

namespace uiserver {

// The three fields of the zk-sso-state cookie.
struct ssoState {
  int64_t orgID = 0;
  std::string org;
  std::string token;
};

// "<orgID>:<org form-escaped>:<token>". The escaped organisation never holds
// ":", so the token, which may, is everything after the second ":".
std::string encodeSSOState(int64_t orgID, std::string_view org, std::string_view token);

// The reverse of encodeSSOState. Errors, in the order checked: "no state
// cookie" (empty text), "malformed state cookie" (fewer than three fields),
// "malformed org id in state cookie: <q>" (not a decimal integer > 0, a sign
// allowed), "malformed org in state cookie: <q>" (a bad escape),
// "incomplete state cookie" (empty organisation or token).
base::Result<ssoState> decodeSSOState(std::string_view text);

// Nothing when `url` may be sent to the browser as the identity provider's
// login address: it parses as a URL and its scheme is http or https (any
// case). Errors: the parser's error, or "authorization url <q> is not
// http(s)" (also for an empty or scheme-less URL). Control bytes are refused
// by the parser, so the URL can never split the Location header.
base::Result<> checkAuthURL(std::string_view url);

// The code exchange: one GET of "/api/v1/orgs/<orgID>/callback?callback=..
// &code=..&state=.." through api.proxyRequest against one draw of api.host(),
// carrying r's Host, peer address and headers except Authorization, no
// body, bound to r's cancellation. Gives the held answer when the gateway
// gave tokens (a 302 with a non-empty zk-at cookie); otherwise logs "SSO
// token exchange for org <id> produced no session (status <n>)" after the
// proxy's own lines and gives nothing.
boost::asio::awaitable<std::unique_ptr<captureWriter>> ssoExchange(apiHandler& api, const http::Request& r,
                                                                   int64_t orgID, std::string callbackURL,
                                                                   std::string code, std::string state);

class ssoHandler : public http::Handler {
 public:
  // `nats` starts sign-ins at the controller; null when the bus is switched
  // off, and every start then fails with "NATS is not enabled". `api` is the
  // process's proxy, used for the code exchange. `now` gives the current
  // time in seconds since the epoch (the cookies' Expires); the wall clock
  // when not given.
  ssoHandler(std::shared_ptr<ssoStarter> nats, std::shared_ptr<apiHandler> api,
             std::function<int64_t()> now = nullptr);

  // Mounted on "/sso" and "/sso/callback": "/sso/callback" runs callback,
  // any other path start.
  boost::asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override;

  // Asks the controller where to send the browser and sends it there with
  // the two sign-on cookies set; or to the login screen.
  boost::asio::awaitable<void> start(http::ResponseWriter& w, http::Request& r);
  // Checks the identity provider's return against the browser's state
  // cookie, then exchanges the code; always clears zk-sso-state.
  boost::asio::awaitable<void> callback(http::ResponseWriter& w, http::Request& r);

  // Redirects to "/login", with "org" and "sso" in the query when not empty.
  static void toLogin(http::ResponseWriter& w, std::string_view org, std::string_view sso);
  // Location = `location`, status 302, no body.
  static void redirect(http::ResponseWriter& w, std::string_view location);
  // A sign-on cookie (HttpOnly, SameSite Lax, Path "/", Domain and Secure as
  // for the token cookies) living 300 s: Max-Age=300 and Expires now + 300.
  void setCookie(http::ResponseWriter& w, std::string name, std::string value) const;
  // The same cookie with an empty value and Max-Age=0, no Expires.
  static void clearCookie(http::ResponseWriter& w, std::string name);
  // The first request cookie named `name`; "" when none or `name` is "".
  static std::string cookieValue(const http::Request& r, std::string_view name);

 private:
  // The controller's answer, or "NATS is not enabled" without a bus.
  boost::asio::awaitable<base::Result<ds::UIServerSSOResponse>> ssoStart(std::string org, std::string callbackURL);

  std::shared_ptr<ssoStarter> nats_;
  std::shared_ptr<apiHandler> api_;
  std::function<int64_t()> now_;
};

}  // namespace uiserver
