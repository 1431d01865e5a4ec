#pragma once
// An HTTP listener: accepts connections on one address and runs every request
// through one Handler. Plain HTTP/1.1 now; TLS (with a per-connection
// configuration hook) and HTTP/2 are further connection kinds behind the same
// interface.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "http/http.h"

namespace http {

struct ServerOptions {
  std::string address;  // "host:port"; host may be an IPv6 literal in brackets
  base::Duration readTimeout{0};        // whole request incl. body; 0 disables
  base::Duration writeTimeout{0};       // writing the response; 0 disables
  base::Duration readHeaderTimeout{std::chrono::seconds(10)};
  base::Duration idleTimeout{std::chrono::seconds(120)};
  size_t maxHeaderBytes = 1 << 20;      // larger header blocks get 431
};

class Server {
 public:
  virtual ~Server() = default;
  // Binds and listens. Errors name the address ("listen tcp 127.0.0.1:80: ...").
  virtual base::Result<> listen() = 0;
  // The bound port (after listen), useful with port 0.
  virtual uint16_t port() const = 0;
  // Accepts and serves until shutdown() or a fatal accept error. Returns an
  // error of kind Closed after shutdown ("http: Server closed").
  virtual asio::awaitable<base::Result<>> serve() = 0;
  // Graceful shutdown: stop accepting, close idle connections, wait for active
  // requests; a Timeout error when `limit` passes first (the remaining
  // connections are then closed).
  virtual asio::awaitable<base::Result<>> shutdown(base::Duration limit) = 0;
};

// A plain HTTP listener on `ex` (an io_context run by one thread per core).
std::unique_ptr<Server> newPlainServer(asio::any_io_executor ex, ServerOptions opts,
                                       std::shared_ptr<Handler> handler);

}  // namespace http
