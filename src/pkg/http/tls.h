#pragma once
// TLS configuration as the HTTPS listeners use it: an OpenSSL context holding
// the certificate chain, protocol version range, TLS 1.2 cipher list and ALPN.
#include <array>
#include <functional>
#include <memory>
#include <string_view>

#include <openssl/ssl.h>

#include "base/error.h"

namespace http {

using TlsContext = std::shared_ptr<SSL_CTX>;

// Asked once per TLS handshake, from the client-hello callback, with the
// server name the client asked for ("" without SNI). A null result refuses
// the handshake.
using TlsConfigHook = std::function<TlsContext(std::string_view serverName)>;

// The application protocols every server context offers, most preferred
// first. One list for the local certificate and every controller certificate.
inline constexpr std::array<std::string_view, 2> kAlpnProtocols = {"h2", "http/1.1"};

// Makes `ctx` choose the first of kAlpnProtocols that the client offers. A
// client that offers protocols but none of these is refused with the
// no_application_protocol alert; a client that offers none is served without
// ALPN. Register it on every context a handshake may switch to: OpenSSL asks
// the context the connection has at that moment.
void registerAlpn(SSL_CTX* ctx);

// A server context holding the key pair from PEM text: `certPem` is the leaf
// certificate followed by its chain, `keyPem` the private key (PKCS#8, RSA or
// EC; encrypted keys are refused, never prompted for). ALPN is registered; no
// version range or cipher list is set (the caller's choice). Errors: "no
// certificate found in the certificate PEM data", "no private key found in
// the key PEM data", "private key does not match the certificate", or the
// TLS library's own complaint.
base::Result<TlsContext> newKeyPairContext(std::string_view certPem, std::string_view keyPem);

}  // namespace http
