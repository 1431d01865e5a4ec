#include "ui-server/chain.h"

#include <algorithm>
#include <vector>

#include "args/getters.h"
#include "base/text.h"
#include "http/url.h"
#include "log/log.h"
#include "ui-server/version.h"

namespace uiserver {

namespace {

bool isSecretHeader(std::string_view name) {
  return base::iequals(name, "Authorization") || base::iequals(name, "Proxy-Authorization") ||
         base::iequals(name, "Cookie");
}

bool isSecretParam(std::string_view rawName) {
  // Compare the decoded name, as the login handler reads it ("co%64e" is "code").
  auto name = http::queryUnescape(rawName);
  std::string_view n = name ? std::string_view(*name) : rawName;
  return n == "code" || n == "state";
}

class requestLogHandler : public http::Handler {
 public:
  explicit requestLogHandler(handlerPtr next) : next_(std::move(next)) {}
  // Not a coroutine: the wrappers of the chain do their work before the next
  // handler runs and hand back its coroutine, so they cost no frame of their
  // own on every request.
  boost::asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override {
    if (args::GetUIRequestLog()) ulog::Info("{}", requestLogLine(r));
    return next_->serve(w, r);
  }

 private:
  handlerPtr next_;
};

class serverHeaderHandler : public http::Handler {
 public:
  explicit serverHeaderHandler(handlerPtr next) : next_(std::move(next)), value_(serverIdentification()) {}
  boost::asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override {
    w.header().set("Server", value_);
    return next_->serve(w, r);
  }

 private:
  handlerPtr next_;
  std::string value_;
};

}  // namespace

std::shared_ptr<http::Router> newRouteTable(const routeHandlers& h) {
  auto mux = std::make_shared<http::Router>();
  mux->handle("/api/", h.api);
  mux->handle("/.well-known/acme-challenge/", h.acme);
  mux->handle("/sso", h.sso);
  mux->handle("/sso/callback", h.sso);
  mux->handle("/", h.spa);
  return mux;
}

handlerPtr buildChain(handlerPtr mux, const wrapperFn& secure, const wrapperFn& csrf) {
  return requestLog(serverHeader(secure(csrf(std::move(mux)))));
}

handlerPtr requestLog(handlerPtr next) { return std::make_shared<requestLogHandler>(std::move(next)); }

handlerPtr serverHeader(handlerPtr next) { return std::make_shared<serverHeaderHandler>(std::move(next)); }

std::string redactTarget(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  // Pairs end at "&" and, for this purpose only, also at ";": a value
  // hidden behind a ";" is still a secret in a log file.
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find_first_of("&;", start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && isSecretParam(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1));
      out.append(kRedacted);
    } else {
      out.append(pair);
    }
    if (end == query.size()) break;
    out.push_back(query[end]);
    start = end + 1;
  }
  return out;
}

std::string headerLiteral(const http::Headers& h) {
  // Names sorted, the values of one name in their order.
  std::vector<const http::Headers::Entry*> entries;
  entries.reserve(h.size());
  for (const auto& e : h) entries.push_back(&e);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out = "http.Header{";
  for (size_t i = 0; i < entries.size(); i++) {
    const auto& name = entries[i]->first;
    bool first = i == 0 || entries[i - 1]->first != name;
    bool last = i + 1 == entries.size() || entries[i + 1]->first != name;
    if (first) {
      if (i > 0) out += ", ";
      out += base::quote(name);
      out += ":[]string{";
    } else {
      out += ", ";
    }
    out += isSecretHeader(name) ? base::quote(kRedacted) : base::quote(entries[i]->second);
    if (last) out += "}";
  }
  out += "}";
  return out;
}

std::string requestLogLine(const http::Request& r) {
  std::string line = "Incoming request: ";
  line += base::toUpper(r.method);
  line += ' ';
  line += r.host;
  line += redactTarget(r.target);
  line += " Headers: ";
  line += headerLiteral(r.headers);
  return line;
}

}  // namespace uiserver
