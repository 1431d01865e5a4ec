#include "http/tls_stream.h"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/error.hpp>

namespace http::detail {

namespace {

// The BIO under every TLS connection: reads come straight from the socket,
// writes collect in the connection's output buffer, which the operation
// sends once OpenSSL returns. Asio keeps the socket in blocking mode; every
// call here passes MSG_DONTWAIT instead, so no mode switch is paid for.
int bioRead(BIO* b, char* buf, size_t len, size_t* got) {
  auto* c = static_cast<TlsCore*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::recv(c->sock.native_handle(), buf, len, MSG_DONTWAIT);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return 1;
    }
    if (n == 0) {
      c->peerEof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(b);
    } else {
      c->readErrno = errno;
    }
    return 0;
  }
}

int bioWrite(BIO* b, const char* buf, size_t len, size_t* put) {
  auto* c = static_cast<TlsCore*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  c->out.append(std::string_view(buf, len));
  *put = len;
  return 1;
}

long bioCtrl(BIO*, int cmd, long, void*) {
  // Flushing is the operation's job; nothing else applies to this BIO.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* bioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ui-server socket");
    if (m == nullptr) return m;
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

thread_local char scratch[16 * 1024];

}  // namespace

TlsStream::TlsStream(tcp::socket sock, SSL* ssl) : c_(std::make_unique<TlsCore>(std::move(sock))) {
  std::unique_ptr<SSL, SslFree> owned(ssl);
  BIO_METHOD* m = bioMethod();
  BIO* bio = m ? BIO_new(m) : nullptr;
  if (!owned || !bio) return;
  BIO_set_data(bio, c_.get());
  SSL_set_bio(owned.get(), bio, bio);
  // Read whole flights at once rather than a record header and then its
  // body; buffers are dropped while empty, so an idle connection holds none.
  SSL_set_read_ahead(owned.get(), 1);
  SSL_set_mode(owned.get(), SSL_MODE_RELEASE_BUFFERS);
  SSL_set_accept_state(owned.get());
  c_->ssl = std::move(owned);
}

char* TlsStream::scratchBlock() { return scratch; }

error_code TlsCore::sendNow() {
  while (!out.empty()) {
    ssize_t n = ::send(sock.native_handle(), out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      out.consume(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
    return error_code(errno, boost::system::system_category());
  }
  out.release();
  return {};
}

error_code TlsCore::failure(int sslError) {
  unsigned long err = ERR_peek_error();
  ERR_clear_error();
  switch (sslError) {
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;  // close_notify
    case SSL_ERROR_SYSCALL:
      if (readErrno != 0) return error_code(readErrno, boost::system::system_category());
      if (err == 0) return peerEof ? error_code(asio::ssl::error::stream_truncated)
                                   : error_code(asio::ssl::error::unspecified_system_error);
      break;
    case SSL_ERROR_SSL:
      if (ERR_GET_LIB(err) == ERR_LIB_SSL && ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return readErrno != 0 ? error_code(readErrno, boost::system::system_category())
                              : error_code(asio::ssl::error::stream_truncated);
      }
      break;
    default:
      if (err == 0) return asio::ssl::error::unexpected_result;
      break;
  }
  return error_code(static_cast<int>(err), asio::error::get_ssl_category());
}

void shutdownSend(TlsStream& s) {
  error_code ec;
  s.lowest_layer().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace http::detail
