/*
 * Routes requests by path. handle sorts patterns into an exact map and a list of subtree prefixes
 * kept longest first. match tries the exact map, then the first prefix that fits. serve answers
 * "*", unclean paths and subtree paths missing their slash itself before dispatching. Redirects
 * set Location and, for GET and HEAD, write a short HTML note with the location escaped.
 */
#include "http/router.h"

#include <algorithm>

#include "http/url.h"

namespace http {

namespace {

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Builds the Location for a redirect: the path escaped as a URL path ("/a b/c" becomes
// "/a%20b/c"), then "?" and the raw query unchanged.
std::string withQuery(std::string_view path, const Request& r) {
  std::string loc = escapePath(path);
  if (!r.rawQuery.empty()) {
    loc += '?';
    loc += r.rawQuery;
  }
  return loc;
}

// The router's own redirect, owning its location.
asio::awaitable<void> redirectTo(ResponseWriter& w, const Request& r, std::string location) {
  // location is a by-value coroutine parameter, so it lives in this frame until redirect
  // completes, whereas strings that serve built would be gone once serve returns the awaitable.
  co_await redirect(w, r, location);
}

}  // namespace

asio::awaitable<void> redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  Headers& h = w.header();
  h.set("Location", location);
  // Drops any Content-Length already on the headers; the only body sent here is the note, or
  // nothing for other methods.
  h.del("Content-Length");
  const bool getOrHead = r.method == "GET" || r.method == "HEAD";
  if (getOrHead) h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  if (getOrHead) {
    std::string body = "<a href=\"";
    body += htmlEscape(location);
    body += "\">";
    body += statusText(status);
    body += "</a>.\n\n";
    co_await w.write(body);
  }
}

void Router::handle(std::string pattern, std::shared_ptr<Handler> handler) {
  if (!pattern.empty() && pattern.back() == '/') {
    auto it = std::find_if(subtrees_.begin(), subtrees_.end(), [&](const auto& e) { return e.first == pattern; });
    if (it != subtrees_.end()) {
      it->second = std::move(handler);
      return;
    }
    subtrees_.emplace_back(std::move(pattern), std::move(handler));
    // Keeping the longest first lets match return the first prefix it meets: "/only/deeper/x" hits
    // "/only/deeper/" before "/only/".
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return;
  }
  exact_[std::move(pattern)] = std::move(handler);
}

std::pair<Handler*, std::string_view> Router::match(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return {it->second.get(), it->first};
  for (const auto& [pattern, handler] : subtrees_) {
    if (path.starts_with(pattern)) return {handler.get(), pattern};
  }
  return {nullptr, {}};
}

// The serve functions of the router and of the wrappers in front of it are
// not coroutines: they decide at once and hand back the coroutine that
// answers, so passing a request through them costs no coroutine frame.
asio::awaitable<void> Router::serve(ResponseWriter& w, Request& r) {
  if (r.path == "*") {
    w.header().set("Connection", "close");
    w.writeHeader(400);
    return answered();
  }
  const std::string& path = r.path;
  // Most requests arrive clean: check before building anything.
  bool clean = !path.empty() && path.front() == '/' && path.find("//") == std::string::npos &&
               path.find("/./") == std::string::npos && path.find("/../") == std::string::npos &&
               !path.ends_with("/.") && !path.ends_with("/..");
  std::string cleaned;
  if (!clean) {
    cleaned = cleanRequestPath(path);
    clean = cleaned == path;
  }
  std::string_view p = clean ? std::string_view(path) : std::string_view(cleaned);
  // "/api" when only "/api/" is registered.
  if (p.back() != '/' && !exact_.contains(p)) {
    std::string slashed(p);
    slashed += '/';
    if (std::any_of(subtrees_.begin(), subtrees_.end(), [&](const auto& e) { return e.first == slashed; })) {
      return redirectTo(w, r, withQuery(slashed, r));
    }
  }
  if (!clean) return redirectTo(w, r, withQuery(cleaned, r));
  auto [handler, pattern] = match(path);
  // Only clean paths get this far, so path and p hold the same text here.
  if (!handler) return plainError(w, 404, "404 page not found");
  return handler->serve(w, r);
}

}  // namespace http
