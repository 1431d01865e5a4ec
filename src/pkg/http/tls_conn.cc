// HTTPS connections: the TLS handshake with the per-connection context
// switch, then HTTP/2 or HTTP/1.1 over the TLS stream. The one file that
// instantiates the connection templates for TlsStream.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/h1_conn.h"
#include "http/h2_conn.h"
#include "http/tls_server.h"
#include "http/tls_stream.h"

namespace http::detail {

namespace {

// The server name from the ClientHello's server_name extension; "" when
// absent or malformed.
std::string helloServerName(SSL* ssl) {
  // The server_name extension body is a two-byte list length followed by entries of a type byte, a
  // two-byte name length and the name. For "a.test" it is 00 09 00 00 06 followed by "a.test": len
  // 11, listLen 9, and one entry of 3 + 6 bytes.
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (!SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) || len < 2) return {};
  size_t listLen = (size_t(p[0]) << 8) | p[1];
  // A list length that disagrees with the extension length counts as malformed, so the hook hears
  // "".
  if (listLen + 2 != len) return {};
  size_t i = 2;
  // Each entry needs its 3 header bytes in range. Entries of other types are skipped, and the
  // first host_name entry is returned.
  while (i + 3 <= len) {
    unsigned type = p[i];
    size_t nameLen = (size_t(p[i + 1]) << 8) | p[i + 2];
    i += 3;
    // A name running past the end of the extension makes the whole extension count as malformed.
    if (i + nameLen > len) return {};
    if (type == TLSEXT_NAMETYPE_host_name) return std::string(reinterpret_cast<const char*>(p + i), nameLen);
    i += nameLen;
  }
  return {};
}

// The client-hello callback gets this as a raw pointer, while the accept lambda in newTlsServer
// holds a shared_ptr copy that keeps it alive. `base` is the context every connection's SSL is
// created from before the hook switches it.
struct TlsListener {
  TlsConfigHook hook;
  std::shared_ptr<SSL_CTX> base;
};

// Runs before OpenSSL picks the version and cipher: the moment to switch
// the connection to the chosen context. SSL_set_SSL_CTX moves only the
// certificate, ALPN callback and security level; the version range and the
// TLS 1.2 cipher list live on the connection and are copied here.
int onClientHello(SSL* ssl, int* alert, void* arg) {
  // `arg` is the TlsListener passed to SSL_CTX_set_client_hello_cb in newTlsServer.
  auto* l = static_cast<TlsListener*>(arg);
  std::string name = helloServerName(ssl);
  // An empty hook refuses every handshake, the same as a hook returning null.
  TlsContext ctx = l->hook ? l->hook(name) : nullptr;
  if (!ctx) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  if (!SSL_set_SSL_CTX(ssl, ctx.get())) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  // The range is copied from the chosen context; a maximum of 0 there means no upper bound.
  SSL_set_min_proto_version(ssl, SSL_CTX_get_min_proto_version(ctx.get()));
  SSL_set_max_proto_version(ssl, SSL_CTX_get_max_proto_version(ctx.get()));
  // Most contexts keep OpenSSL's default list, which the connection already
  // has: compare (cipher entries are static, so pointers compare) before
  // paying for a parse of the list on every handshake.
  STACK_OF(SSL_CIPHER)* want = SSL_CTX_get_ciphers(ctx.get());
  STACK_OF(SSL_CIPHER)* have = SSL_get_ciphers(ssl);
  bool same = want && have && sk_SSL_CIPHER_num(want) == sk_SSL_CIPHER_num(have);
  for (int i = 0; same && i < sk_SSL_CIPHER_num(want); i++) {
    same = sk_SSL_CIPHER_value(want, i) == sk_SSL_CIPHER_value(have, i);
  }
  // When the lists differ, the TLS 1.2 list is rebuilt by suite name from the context's stack and
  // set on the connection.
  if (!same && want) {
    std::string list;
    for (int i = 0; i < sk_SSL_CIPHER_num(want); i++) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(want, i);
      if ((SSL_CIPHER_get_protocol_id(c) >> 8) == 0x13) continue;  // TLS 1.3 suites are separate
      if (!list.empty()) list += ':';
      list += SSL_CIPHER_get_name(c);
    }
    // A context listing only TLS 1.3 suites leaves `list` empty, and the connection keeps the TLS
    // 1.2 list it already had.
    if (!list.empty()) SSL_set_cipher_list(ssl, list.c_str());
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Builds the text after "TLS handshake error from ...". A peer closing gives "EOF", cancellation
// by the deadline timer gives "i/o timeout", and SSL-category codes are OpenSSL packed error codes
// rendered through ERR_error_string_n into 256 bytes.
std::string handshakeError(error_code ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
  if (ec == asio::error::operation_aborted) return "i/o timeout";
  std::string m = ec.message();
  if (ec.category() == asio::error::get_ssl_category()) {
    char buf[256];
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
    m = buf;
  }
  return m;
}

// The handshake deadline is the smallest positive of the three timeouts, and zero means none.
// Example: readHeaderTimeout 300ms, readTimeout 0 and writeTimeout 1s give 300ms.
base::Duration handshakeTimeout(const ServerOptions& o) {
  base::Duration d{0};
  for (auto t : {o.readHeaderTimeout, o.readTimeout, o.writeTimeout}) {
    if (t > base::Duration::zero() && (d == base::Duration::zero() || t < d)) d = t;
  }
  return d;
}

asio::awaitable<void> handshake(std::shared_ptr<TlsListener> l, std::shared_ptr<ServerCore> core, tcp::socket sock,
                                tcp::endpoint peer) {
  ConnInfo info;
  info.tls = true;
  info.remoteAddr = formatEndpoint(peer);
  // The SSL starts on the listener's TLS 1.3-only base context; onClientHello switches it during
  // the handshake. An invalid stream means SSL_new returned null.
  TlsStream stream(std::move(sock), SSL_new(l->base.get()));
  if (!stream.valid()) {
    serverLog("TLS handshake error from " + info.remoteAddr + ": out of memory");
    co_return;
  }
  asio::steady_timer deadline(stream.get_executor());
  auto limit = handshakeTimeout(core->opts);
  if (limit > base::Duration::zero()) {
    deadline.expires_after(std::chrono::duration_cast<Clock::duration>(limit));
    // On expiry the socket is cancelled, which aborts the pending handshake with
    // operation_aborted; that is why handshakeError maps it to "i/o timeout". A cancelled timer
    // arrives here with an error and does nothing.
    deadline.async_wait([&stream](error_code e) {
      if (e) return;
      error_code ignored;
      stream.lowest_layer().cancel(ignored);
    });
  }
  auto [hec] = co_await stream.async_handshake(asio::as_tuple(asio::use_awaitable));
  // The timer is stopped as soon as the handshake ends either way, so a late expiry cannot cancel
  // the socket that the HTTP connection takes over.
  deadline.cancel();
  if (hec) {
    serverLog("TLS handshake error from " + info.remoteAddr + ": " + handshakeError(hec));
    error_code ignored;
    stream.lowest_layer().close(ignored);
    co_return;
  }
  if (const char* sn = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) info.serverName = sn;
  const unsigned char* proto = nullptr;
  unsigned int protoLen = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &proto, &protoLen);
  // `proto` is null when no protocol was negotiated. Only an exact "h2" selects HTTP/2; anything
  // else, including no ALPN, is served as HTTP/1.1.
  if (std::string_view(reinterpret_cast<const char*>(proto), proto ? protoLen : 0) == "h2") {
    std::make_shared<H2Conn<TlsStream>>(std::move(core), std::move(stream), std::move(info))->start();
  } else {
    startH1(std::move(core), std::move(stream), std::move(info));
  }
}

}  // namespace

}  // namespace http::detail

namespace http {

std::unique_ptr<Server> newTlsServer(asio::any_io_executor ex, ServerOptions opts, std::shared_ptr<Handler> handler,
                                     TlsConfigHook hook) {
  // The thread-safe static makes the SIGPIPE setting happen once per process, so writing to a peer
  // that has closed gives an error instead of a signal.
  static const bool ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignored;
  auto l = std::make_shared<detail::TlsListener>();
  l->hook = std::move(hook);
  l->base.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!l->base) return nullptr;
  // TLS 1.3 only, no certificate: every handshake relies on the hook's context through
  // onClientHello.
  SSL_CTX_set_min_proto_version(l->base.get(), TLS1_3_VERSION);
  // The raw `l.get()` stays valid because the accept lambda below captures `l` by shared_ptr.
  SSL_CTX_set_client_hello_cb(l->base.get(), detail::onClientHello, l.get());
  registerAlpn(l->base.get());
  // Each accepted socket gets a detached handshake coroutine on the socket's executor. An escaping
  // std::exception is logged, and any other thrown type is dropped.
  return detail::newListener(ex, std::move(opts), std::move(handler),
                             [l](std::shared_ptr<detail::ServerCore> core, detail::tcp::socket sock,
                                 const detail::tcp::endpoint& peer) {
                               auto exec = sock.get_executor();
                               asio::co_spawn(exec, detail::handshake(l, std::move(core), std::move(sock), peer),
                                              [](std::exception_ptr e) {
                                                if (!e) return;
                                                try {
                                                  std::rethrow_exception(e);
                                                } catch (const std::exception& x) {
                                                  detail::serverLog(std::string("TLS connection failed: ") + x.what());
                                                } catch (...) {
                                                }
                                              });
                             });
}

}  // namespace http
