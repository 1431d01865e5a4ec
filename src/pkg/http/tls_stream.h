#pragma once
// The TLS stream type of the connection templates: OpenSSL driven straight
// on the accepted socket through a small BIO of our own. Reads go from the
// socket into OpenSSL's record buffer (read-ahead, so a flight of records is
// one recv); the records OpenSSL writes collect in one pooled buffer that
// goes out with one send when the OpenSSL call returns, so a whole handshake
// flight is one segment. A connection holds its SSL object and a small
// core: no buffer pair between OpenSSL and the socket, no copies through it.
//
// Operations follow Asio's rules: they complete through the handler's
// executor, never inside the initiating call, and a terminal cancellation
// (or cancel() on the socket) fails the socket wait in progress with
// operation_aborted. A read and a write may be in flight at the same time
// (HTTP/2 reads and writes at once); both run on the connection's executor,
// one step at a time (its strand, or the single thread of a one-thread
// server), and whichever is resumed sends what OpenSSL has produced, oldest
// first.
//
// Errors: a TLS failure is an error in Asio's SSL category whose value is
// the OpenSSL error code; the peer closing TCP without close_notify is
// asio::ssl::error::stream_truncated; close_notify is asio::error::eof; a
// socket failure is its errno.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>

#include "http/conn.h"

namespace http::detail {

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// What the BIO and a TlsStream's operations share; on the heap so that the
// BIO's pointer to it survives moves of the stream.
struct TlsCore {
  explicit TlsCore(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  std::unique_ptr<SSL, SslFree> ssl;
  IoBuf out;          // records written by OpenSSL, not yet sent
  int readErrno = 0;  // the socket error behind a failed read
  bool peerEof = false;

  // Sends what `out` holds without waiting. Returns would_block while bytes
  // remain, another error when the socket failed.
  error_code sendNow();
  // The error of the OpenSSL call that just failed with `sslError`.
  error_code failure(int sslError);
};

class TlsStream {
 public:
  using executor_type = asio::any_io_executor;

  // Takes ownership of `ssl` and puts it in the server role on `sock`.
  // When `ssl` is null or the BIO cannot be made, valid() is false and the
  // stream must not be used for I/O.
  TlsStream(tcp::socket sock, SSL* ssl);
  TlsStream(TlsStream&&) noexcept = default;
  TlsStream& operator=(TlsStream&&) noexcept = default;

  bool valid() const { return c_ && c_->ssl; }
  executor_type get_executor() { return c_->sock.get_executor(); }
  tcp::socket& lowest_layer() { return c_->sock; }
  SSL* native_handle() { return c_->ssl.get(); }

  // The server side of the handshake. Completion: void(error_code).
  template <class Token>
  auto async_handshake(Token&& token) {
    return asio::async_compose<Token, void(error_code)>(Op<Kind::Handshake>(c_.get()), token, c_->sock);
  }

  // Decrypted bytes into `bufs` (the first non-empty buffer). Completion:
  // void(error_code, size_t).
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    Op<Kind::Read> op(c_.get(), firstNonEmpty<asio::mutable_buffer>(bufs));
    return asio::async_compose<Token, void(error_code, size_t)>(std::move(op), token, c_->sock);
  }

  // Encrypts up to kMaxWrite bytes of `bufs` and completes once they are on
  // the socket. Completion: void(error_code, size_t).
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    Op<Kind::Write> op(c_.get(), gather(bufs));
    return asio::async_compose<Token, void(error_code, size_t)>(std::move(op), token, c_->sock);
  }

  // Plaintext taken by one write: four full records.
  static constexpr size_t kMaxWrite = 64 * 1024;

 private:
  template <class Buffer, class Buffers>
  static Buffer firstNonEmpty(const Buffers& bufs) {
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  // The plaintext of one write: the first buffer when it is alone or large,
  // else the buffers gathered into a per-thread scratch block, so that a
  // header and a small body make one record, not one each. OpenSSL takes the
  // bytes within the initiating call (its writes never wait: the BIO only
  // collects them), so the scratch block is free again when it returns.
  template <class ConstBuffers>
  static asio::mutable_buffer gather(const ConstBuffers& bufs) {
    size_t count = 0;
    asio::const_buffer first;
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (count++ == 0) first = b;
    }
    if (count <= 1 || first.size() >= kScratch) {
      return {const_cast<void*>(first.data()), std::min(first.size(), kMaxWrite)};
    }
    char* scratch = scratchBlock();
    size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs) && n < kScratch; ++it) {
      asio::const_buffer b(*it);
      size_t take = std::min(b.size(), kScratch - n);
      if (take > 0) std::memcpy(scratch + n, b.data(), take);
      n += take;
    }
    return {scratch, n};
  }

  static constexpr size_t kScratch = 16 * 1024;
  static char* scratchBlock();

  enum class Kind { Handshake, Read, Write };
  enum class Next { WaitRead, WaitWrite, Done };

  // One operation: repeats its OpenSSL call until it succeeds or fails for
  // good, sending what each call produced and waiting for the socket as
  // OpenSSL asks.
  template <Kind K>
  struct Op {
    explicit Op(TlsCore* core, asio::mutable_buffer b = {}) : c(core), buf(b) {}
    TlsCore* c;
    asio::mutable_buffer buf;  // Read: the destination; Write: the plaintext
    bool started = false;      // a wait or the completion post is behind us
    bool done = false;         // the call has its outcome; only sending may remain
    bool posted = false;
    error_code result;
    size_t count = 0;

    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      if (ec) {
        // A socket wait failed (cancelled, or the socket closed).
        finish(self, ec);
        return;
      }
      if (posted) {
        finish(self, result);
        return;
      }
      switch (advance()) {
        case Next::WaitRead:
          started = true;
          c->sock.async_wait(tcp::socket::wait_read, std::move(self));
          return;
        case Next::WaitWrite:
          started = true;
          c->sock.async_wait(tcp::socket::wait_write, std::move(self));
          return;
        case Next::Done:
          break;
      }
      if (!started) {
        // Done within the initiating call: complete through the executor.
        started = posted = true;
        asio::post(std::move(self));
        return;
      }
      finish(self, result);
    }

    template <class Self>
    void finish(Self& self, error_code ec) {
      if constexpr (K == Kind::Handshake) {
        self.complete(ec);
      } else {
        self.complete(ec, ec ? 0 : count);
      }
    }

    // True when the call has its outcome; sslError is set when it failed.
    bool call(int& sslError) {
      SSL* ssl = c->ssl.get();
      ERR_clear_error();
      if constexpr (K == Kind::Handshake) {
        int r = SSL_do_handshake(ssl);
        if (r == 1) return true;
        sslError = SSL_get_error(ssl, r);
      } else if constexpr (K == Kind::Read) {
        if (buf.size() == 0 || SSL_read_ex(ssl, buf.data(), buf.size(), &count) == 1) return true;
        sslError = SSL_get_error(ssl, 0);
      } else {
        // Never retried: the plaintext may live in the scratch block.
        if (buf.size() == 0 || SSL_write_ex(ssl, buf.data(), buf.size(), &count) == 1) return true;
        sslError = SSL_get_error(ssl, 0);
        return true;
      }
      return sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE;
    }

    Next advance() {
      if (!done) {
        int sslError = SSL_ERROR_NONE;
        if (call(sslError)) {
          done = true;
          if (sslError != SSL_ERROR_NONE) result = c->failure(sslError);
        }
      }
      // What OpenSSL wrote (a flight, records, an alert) goes out first.
      if (!c->out.empty()) {
        error_code sent = c->sendNow();
        if (sent == asio::error::would_block) return Next::WaitWrite;
        if (sent && !result) {
          result = sent;
          done = true;
        }
      }
      return done ? Next::Done : Next::WaitRead;
    }
  };

  std::unique_ptr<TlsCore> c_;
};

inline tcp::socket& rawSocket(TlsStream& s) { return s.lowest_layer(); }
// Ends the sending direction of the TCP connection.
void shutdownSend(TlsStream& s);

}  // namespace http::detail
