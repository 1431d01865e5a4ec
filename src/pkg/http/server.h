#pragma once
// An HTTP listener: accepts connections on one address and runs every request
// through one Handler. Plain HTTP/1.1 here (newPlainServer); TLS with a
// per-connection configuration hook and HTTP/2 are further connection kinds
// behind the same interface (tls_server.h).
//
// HTTP/1.1 as served: keep-alive, pipelined requests answered in order,
// request bodies (chunked or with a length) streamed through Body,
// "Expect: 100-continue" answered on the handler's first Body::read, HEAD,
// a Date header on every response. Responses that fit in 16 KiB when the
// handler returns go out in one write with a Content-Length; longer ones, or
// ones flushed early, are chunked (HTTP/1.0: delimited by closing) unless the
// handler set a Content-Length. ResponseWriter::sendFile uses sendfile(2).
//
// Requests the server answers itself, closing the connection after: a
// malformed request 400, a header block over maxHeaderBytes 431, an HTTP
// version other than 1.x 505, an Expect other than 100-continue 417, a
// handler that threw 500 (when nothing was sent yet).
//
// A handler runs with a cancellation slot bound: when its client goes away
// (the connection ends while nothing further was sent), when the write
// timeout passes or when a shutdown deadline passes, the server emits
// terminal cancellation and Request::clientGone() turns true. Awaited
// operations do not throw on cancellation; they complete with their error.
//
// Connection problems the listener itself meets (accept failures, a handler
// that threw) go to standard error as "YYYY/MM/DD hh:mm:ss http: ...",
// rate-limited; nothing goes through the logger.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "http/http.h"

namespace http {

// Timeouts of zero (or less) are disabled.
struct ServerOptions {
  std::string address;  // "host:port"; host may be an IPv6 literal in brackets; "" host: all addresses
  // Reading one whole request, header and body, from its first byte.
  base::Duration readTimeout{0};
  // Writing the response, from the end of the request header; when it passes
  // the connection is closed and the handler cancelled.
  base::Duration writeTimeout{0};
  // Reading a request header, from its first byte (from the accept for a
  // connection's first request).
  base::Duration readHeaderTimeout{std::chrono::seconds(10)};
  // Waiting for the next request on a kept-alive connection; readTimeout
  // when zero.
  base::Duration idleTimeout{std::chrono::seconds(120)};
  size_t maxHeaderBytes = 1 << 20;  // larger header blocks get 431
};

class Server {
 public:
  virtual ~Server() = default;
  // Binds and listens (SO_REUSEADDR). Errors name the address ("listen tcp
  // 127.0.0.1:80: bind: address already in use"); an address in use has
  // kind Exists. Calling it again after success does nothing.
  virtual base::Result<> listen() = 0;
  // The bound port (after listen), useful with port 0.
  virtual uint16_t port() const = 0;
  // Listens if not yet done, then accepts and serves until shutdown().
  // Returns an error of kind Closed after shutdown ("http: Server closed"),
  // also when called after shutdown; a failing listen is returned as is.
  // Transient accept failures (out of descriptors) are retried.
  virtual asio::awaitable<base::Result<>> serve() = 0;
  // Graceful shutdown: stop accepting, close idle connections, let requests
  // in progress finish (their responses carry "Connection: close"). When
  // `limit` (> 0) passes first the remaining connections are closed, their
  // handlers cancelled, and an error of kind Timeout is returned.
  virtual asio::awaitable<base::Result<>> shutdown(base::Duration limit) = 0;
};

// A plain HTTP listener on `ex`, normally an io_context run by one thread
// per core; each connection runs on a strand of it. Ignores SIGPIPE for the
// process (sendfile cannot be told not to raise it).
std::unique_ptr<Server> newPlainServer(asio::any_io_executor ex, ServerOptions opts,
                                       std::shared_ptr<Handler> handler);

}  // namespace http
