#pragma once
// The ACME HTTP-01 challenge responder: the controller pushes token/body
// pairs over the bus, and the certificate authority fetches
// "/.well-known/acme-challenge/<token>" to get the body back.
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/http.h"

namespace uiserver {

class acmeStore : public http::Handler {
 public:
  // Stores `solution` under the token `name`, replacing any earlier one.
  void add(std::string name, std::string solution);
  // Forgets the token `name`; nothing happens when it isn't there.
  void remove(std::string_view name);
  // The solution stored under `name`, if any.
  std::optional<std::string> get(std::string_view name) const;

  // Answers every method alike: 200 with "Content-Type: text/plain" and the
  // solution byte for byte when the token (the path after the challenge
  // prefix, or the whole path when it lacks the prefix) is stored and not
  // empty; otherwise the plain-text 404 "404 page not found". Tokens are
  // compared exactly.
  boost::asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override;

 private:
  // Bus delivery threads write while request threads read.
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> solutions_;
};

}  // namespace uiserver
