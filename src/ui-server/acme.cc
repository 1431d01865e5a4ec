/*
 * Holds ACME challenge solutions in a map guarded by a shared mutex and serves them over HTTP. add
 * and remove take the lock exclusively, and get takes it shared and returns a copy. serve strips
 * the challenge prefix, looks up the token through get, and writes either the solution or a 404.
 */
#include "ui-server/acme.h"

#include <mutex>

#include "base/text.h"

namespace uiserver {

namespace {
constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";
}

void acmeStore::add(std::string name, std::string solution) {
  std::unique_lock lock(mu_);
  solutions_.insert_or_assign(std::move(name), std::move(solution));
}

void acmeStore::remove(std::string_view name) {
  std::unique_lock lock(mu_);
  if (auto it = solutions_.find(std::string(name)); it != solutions_.end()) solutions_.erase(it);
}

std::optional<std::string> acmeStore::get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = solutions_.find(std::string(name));
  if (it == solutions_.end()) return std::nullopt;
  // The copy is made while the shared lock is held, so a reader never sees a value that is halfway
  // through being replaced.
  return it->second;
}

boost::asio::awaitable<void> acmeStore::serve(http::ResponseWriter& w, http::Request& r) {
  std::string_view token = r.path;
  if (base::startsWith(token, kChallengePrefix)) token.remove_prefix(kChallengePrefix.size());
  std::optional<std::string> solution;
  // An empty token is never looked up, so a solution stored under "" cannot be served.
  if (!token.empty()) solution = get(token);
  if (!solution) {
    co_await http::plainError(w, 404, "404 page not found");
    co_return;
  }
  w.header().set("Content-Type", "text/plain");
  w.writeHeader(200);
  // The 200 status has already been sent, so an empty solution just produces an empty body.
  if (!solution->empty()) (void)co_await w.write(*solution);
}

}  // namespace uiserver
