#pragma once
// What single sign-on needs of the controller link: one request to the
// controller that starts a sign-in and gives where to send the browser.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "ds/bus_payloads.h"

namespace uiserver {

class ssoStarter {
 public:
  virtual ~ssoStarter() = default;
  // Asks the controller to start a sign-in for `org` that returns to
  // `callback`. Awaitable: the caller's thread is never blocked. Errors:
  // "NATS is not enabled" (no bus), "not connected to the controller", the
  // bus request's failure (e.g. "timeout waiting for reply on subject ..."),
  // or exactly the "error" text of the controller's answer.
  virtual boost::asio::awaitable<base::Result<ds::UIServerSSOResponse>> ssoStart(std::string org,
                                                                                std::string callback) = 0;
};

}  // namespace uiserver
