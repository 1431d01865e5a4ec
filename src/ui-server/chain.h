#pragma once
// The route table and the chain of wrapping handlers that every request on
// either listener passes, outside in:
//   requestLog -> serverHeader -> secureHeaders -> preventCSRF -> route table
// so the request log and the "Server" header cover every answer, including
// the guard's rejections and CORS preflights.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/http.h"
#include "http/router.h"

namespace uiserver {

using handlerPtr = std::shared_ptr<http::Handler>;
// A wrapper of the chain: takes the next handler, gives the wrapping one.
using wrapperFn = std::function<handlerPtr(handlerPtr next)>;

// The handlers behind the routes.
struct routeHandlers {
  handlerPtr api;   // "/api/" (already wrapped in the CORS handling)
  handlerPtr acme;  // "/.well-known/acme-challenge/"
  handlerPtr sso;   // "/sso" and "/sso/callback"
  handlerPtr spa;   // "/" (everything else)
};

// The route table over `h`. The router also answers unclean paths and
// "/api" / "/.well-known/acme-challenge" with permanent redirects; "/sso/"
// falls to the application handler.
std::shared_ptr<http::Router> newRouteTable(const routeHandlers& h);

// The chain around `mux`: requestLog(serverHeader(secure(csrf(mux)))).
// `secure` and `csrf` are the browser-security guards (they skip excluded
// paths themselves).
handlerPtr buildChain(handlerPtr mux, const wrapperFn& secure, const wrapperFn& csrf);

// Logs every request at info level while option request-log is on (read on
// each request; no work when off), then calls next.
handlerPtr requestLog(handlerPtr next);
// Sets "Server" to serverIdentification(), replacing any earlier value, then
// calls next.
handlerPtr serverHeader(handlerPtr next);

// The marker written in place of secrets in the request log.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// The request log line: "Incoming request: GET host/target Headers: {...}"
// with the header map in literal notation (names sorted, values quoted);
// the values of Authorization, Proxy-Authorization and Cookie are written as
// kRedacted, and so are the values of the query parameters "code" and
// "state" in the target (a login's authorization code and state).
std::string requestLogLine(const http::Request& r);
// The target with the values of the "code" and "state" query parameters
// replaced by kRedacted; everything else as received.
std::string redactTarget(std::string_view target);
// The header map in literal notation:
// http.Header{"Accept":[]string{"*/*"}, "Cookie":[]string{"[REDACTED]"}}.
std::string headerLiteral(const http::Headers& h);

}  // namespace uiserver
