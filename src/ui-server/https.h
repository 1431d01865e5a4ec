#pragma once
// The HTTPS listener supervisor: one task that runs the HTTPS listener only
// while the certificate store has something to present (the local
// certificate or a controller set), starting it when certificates become
// available, stopping it when the last is removed, and shutting it down when
// the process shuts down. Each handshake takes its configuration from the
// store (certStore::configFor), so a new controller set needs no restart.
//
//   idle     --certificates available-->            running (listener started)
//   running  --change, still available-->           running (nothing to do)
//   running  --change, nothing available-->         idle    ("no certificates left to serve")
//   running  --listener ended by itself-->          failed  (error logged, no retry)
//   failed   --change signal-->                     running or idle
//   any      --shutdown-->                          finished ("shutting down" when running)
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "http/http.h"
#include "http/server.h"
#include "http/tls.h"
#include "ui-server/cert_store.h"
#include "ui-server/event.h"

namespace uiserver {

// Builds one HTTPS listener (not started) for `address` whose handshakes ask
// `hook` for their configuration.
using httpsServerFactory =
    std::function<std::unique_ptr<http::Server>(const std::string& address, http::TlsConfigHook hook)>;

// Starts the supervisor task on `ex` and returns at once with its completion
// queue, which fires when the supervisor has finished: after `shutdown` fired
// and the running listener (if any) was shut down gracefully within 10 s.
// `shutdown` and `store` must outlive that moment; the caller waits for the
// completion before releasing them.
//
// `address` is "host:port" (option http-host and https-port). `makeServer`
// builds each listener; by default http::newTlsServer with
// listenerOptions(address), read at the moment the listener is built.
//
// Logs "Starting ui-server (https) on <address>", "Stopping ui-server (https)
// on <address>: <reason>", "HTTPS listener on <address> stopped: <error>" and
// "Failed to stop the HTTPS listener: <error>".
std::shared_ptr<completionQueue> superviseHTTPS(boost::asio::any_io_executor ex, shutdownContext& shutdown,
                                                certStore& store, std::shared_ptr<http::Handler> handler,
                                                std::string address, httpsServerFactory makeServer = {});

}  // namespace uiserver
