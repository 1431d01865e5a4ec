#pragma once
// TLS configuration as the HTTPS listeners use it: an OpenSSL context holding
// the certificate chain, protocol version range, TLS 1.2 cipher list and ALPN.
#include <functional>
#include <memory>
#include <string_view>

#include <openssl/ssl.h>

namespace http {

using TlsContext = std::shared_ptr<SSL_CTX>;

// Asked once per TLS handshake, from the client-hello callback, with the
// server name the client asked for ("" without SNI). A null result refuses
// the handshake.
using TlsConfigHook = std::function<TlsContext(std::string_view serverName)>;

}  // namespace http
