#pragma once
// The request multiplexer: patterns ending in "/" match their whole subtree
// ("/api/" takes "/api/x/y"), other patterns match one path exactly
// ("/sso"); the longest matching pattern wins. No method or host rules.
//
// The router answers some requests itself:
// - a path not in clean form (repeated slashes, "." or ".." segments) gets a
//   301 to the cleaned path, query kept;
// - a path equal to a subtree pattern without its slash ("/api") gets a 301
//   to the slash form, unless that exact path is registered itself;
// - "*" (OPTIONS *) gets 400; a path that matches nothing gets 404
//   "404 page not found".
// Redirects carry Location (the path escaped as a URL path, plus "?" and the
// raw query when there is one) and, for GET and HEAD, a short HTML note.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace http {

class Router : public Handler {
 public:
  // Registers `handler` for `pattern` (starts with "/"). Registering the
  // same pattern twice replaces the first handler.
  void handle(std::string pattern, std::shared_ptr<Handler> handler);

  // The handler and pattern a request path would be routed to, without the
  // router's own redirects; null when nothing matches.
  std::pair<Handler*, std::string_view> match(std::string_view path) const;

  asio::awaitable<void> serve(ResponseWriter& w, Request& r) override;

 private:
  std::map<std::string, std::shared_ptr<Handler>, std::less<>> exact_;
  // Subtree patterns, longest first.
  std::vector<std::pair<std::string, std::shared_ptr<Handler>>> subtrees_;
};

// Answers with a permanent redirect to `location` (already escaped): 301,
// Location, and for GET and HEAD "Content-Type: text/html; charset=utf-8"
// with a short HTML note.
asio::awaitable<void> redirect(ResponseWriter& w, const Request& r, std::string_view location,
                               int status = 301);

}  // namespace http
