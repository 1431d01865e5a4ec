#pragma once
// The TLS stream type of the connection templates: an Asio SSL stream over
// the accepted socket, plus the bytes a readiness wait had to take. Unlike a
// plain socket, a TLS stream cannot be peeked (decrypted bytes may already
// wait inside OpenSSL or Asio's buffers), so waitReadable() really reads and
// keeps what it got for the next async_read_some.
#include <memory>
#include <string>
#include <tuple>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "http/conn.h"

namespace http::detail {

class TlsStream {
 public:
  using executor_type = asio::any_io_executor;
  using ssl_stream = asio::ssl::stream<tcp::socket>;

  // Takes ownership of `ssl`.
  TlsStream(tcp::socket sock, SSL* ssl) : ssl_(std::make_unique<ssl_stream>(std::move(sock), ssl)) {}

  executor_type get_executor() { return ssl_->get_executor(); }
  tcp::socket& lowest_layer() { return ssl_->next_layer(); }
  ssl_stream& ssl() { return *ssl_; }
  SSL* native_handle() { return ssl_->native_handle(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (!pending_.empty()) {
            size_t n = asio::buffer_copy(b, asio::buffer(pending_));
            pending_.erase(0, n);
            auto ex = asio::get_associated_executor(handler, get_executor());
            asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(error_code{}, n); });
            return;
          }
          ssl_->async_read_some(b, std::move(handler));
        },
        token, bufs);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    return ssl_->async_write_some(bufs, std::forward<Token>(token));
  }

  std::string pending_;

 private:
  std::unique_ptr<ssl_stream> ssl_;
};

inline tcp::socket& rawSocket(TlsStream& s) { return s.lowest_layer(); }
// Waits for input by reading it into the stream's pending bytes.
asio::awaitable<std::tuple<error_code, size_t>> waitReadable(TlsStream& s, char& byte);
// Ends the sending direction of the TCP connection.
void shutdownSend(TlsStream& s);

}  // namespace http::detail
