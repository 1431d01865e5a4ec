#pragma once
// The body of the serving process: the route table and handler chain, the
// plain HTTP listener, the HTTPS supervisor and the controller connection,
// run until a shutdown signal or a listener failure, then stopped in order.
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "http/server.h"
#include "http/tls.h"
#include "ui-server/cert_store.h"

namespace uiserver {

// Runs the listeners on one io_context with one thread per usable core until
// the first SIGINT or SIGTERM (then the HTTP listener drains for at most
// 10 s) or a failure of the HTTP listener. Errors: "server error: <cause>"
// when the HTTP listener failed (its address in use, ...), "graceful shutdown
// failed: <cause>" when draining did not finish in time. The HTTPS listener
// is stopped and the controller connection closed on every way out.
base::Result<> serve(certStore& store);

// The effective response write timeout: option write-timeout when it is 0 or
// less (no timeout), else the larger of write-timeout and compile-timeout
// plus 10 s, so that an answer of the gateway (waited for compile-timeout
// plus 5 s) still fits before the response deadline.
base::Duration writeTimeout();

// The warning serve logs when writeTimeout() differs from option
// write-timeout; "" when it does not.
std::string writeTimeoutWarning();

// The listener settings for `address` ("host:port") with the current option
// values: read timeout from read-timeout, write timeout writeTimeout(),
// read-header timeout 10 s, idle timeout 120 s, the library's header limit.
http::ServerOptions listenerOptions(std::string address);

// Builds a listener (does not start it) with listenerOptions(address) that
// runs every request through `handler`: plain HTTP when `tls` is empty,
// otherwise TLS with `tls` choosing each handshake's configuration. Used for
// the HTTP listener and for every HTTPS listener.
std::unique_ptr<http::Server> newServer(boost::asio::any_io_executor ex, std::string address,
                                        std::shared_ptr<http::Handler> handler,
                                        http::TlsConfigHook tls = nullptr);

// "host:port", with an IPv6 literal host in brackets.
std::string listenAddress(const std::string& host, int64_t port);

}  // namespace uiserver
