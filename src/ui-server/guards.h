#pragma once
// Browser-security wrappers of the handler chain: the security response
// headers, the cross-origin request guard and, in front of the API proxy
// only, CORS. Each first looks at option browser-security-exclusions: a
// request whose decoded path equals an entry exactly passes untouched. All
// options are read on every request, so an override applies to the next one.
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace uiserver {

// A comma-separated option value as its entries: each trimmed of white
// space, empty ones dropped, order and duplicates kept.
std::vector<std::string> splitCSV(std::string_view text);

// True when the request's decoded path equals an entry of
// browser-security-exclusions, byte for byte.
bool isExcludedPath(const http::Request& r);

// The cross-origin guard in front of the multiplexer, with a one-entry cache
// of the guard handler built for the last trusted-origins value.
struct csrfGuard {
  explicit csrfGuard(std::shared_ptr<http::Handler> next) : next_(std::move(next)) {}

  const std::shared_ptr<http::Handler> next_;  // the multiplexer, fixed
  std::shared_mutex mutex_;                    // guards the two fields below
  std::string origins_;                        // the value protected_ was built from
  std::shared_ptr<http::Handler> protected_;   // none until the first request
};

// The guard handler for `origins` (a trusted-origins value), built or taken
// from the cache; at most one is built per distinct value, even when first
// requests race. Building logs "Ignoring invalid trusted origin %q: %v" for
// each entry that is not scheme://host[:port] without path, query or
// fragment. The handler passes GET, HEAD and OPTIONS; same-origin and
// non-browser requests; cross-site ones whose Origin is trusted; and answers
// every other request 403 "cross-origin request forbidden" (plain text),
// logging "Rejected cross-origin request: ..." at warning level.
std::shared_ptr<http::Handler> protectedFor(csrfGuard& guard, const std::string& origins);

// Sets Strict-Transport-Security (option hsts), Content-Security-Policy
// (csp), X-Content-Type-Options and X-Frame-Options (x-frame-options)
// before calling `next`.
std::shared_ptr<http::Handler> secureHeaders(std::shared_ptr<http::Handler> next);
// Runs every non-excluded request through protectedFor(guard, option
// trusted-origins); excluded ones go to `next` (the multiplexer) directly.
std::shared_ptr<http::Handler> preventCSRF(std::shared_ptr<csrfGuard> guard, std::shared_ptr<http::Handler> next);
// CORS for the API: credentialed access for an Origin listed in
// trusted-origins, and the answer (204, never passed on) to every preflight.
std::shared_ptr<http::Handler> corsWrapper(std::shared_ptr<http::Handler> next);

// The value of Access-Control-Expose-Headers for the current options:
// "Set-Cookie", then the security headers that are switched on.
std::string exposedHeaders();

}  // namespace uiserver
