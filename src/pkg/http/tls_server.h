#pragma once
// The HTTPS listener: TLS on every accepted connection, the certificate (and
// version range and TLS 1.2 cipher list) chosen per connection by a hook
// from the server name the client asked for, then HTTP/2 or HTTP/1.1 as ALPN
// chose. Handlers see the same Request and ResponseWriter either way, with
// Request::tls set and Request::serverName the name asked for.
#include <memory>

#include "http/server.h"
#include "http/tls.h"

namespace http {

// The listener's own context allows TLS 1.3 only and holds no certificate:
// every handshake takes the context `hook` gives for its server name (its
// certificate, version range, cipher list and ALPN). A null context fails
// that handshake. Failed handshakes are reported on standard error in the
// listener's format ("http: TLS handshake error from ip:port: ...").
std::unique_ptr<Server> newTlsServer(asio::any_io_executor ex, ServerOptions opts, std::shared_ptr<Handler> handler,
                                     TlsConfigHook hook);

}  // namespace http
