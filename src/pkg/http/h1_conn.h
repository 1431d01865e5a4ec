#pragma once
// One HTTP/1.1 server connection over a stream (a TCP socket now, a TLS
// stream later): keep-alive and pipelining, request bodies (chunked or not)
// streamed through Body, Expect: 100-continue, HEAD, the listener's four
// timeouts, graceful shutdown, and cancelling a handler whose client left.
//
// The connection is one coroutine on a strand, owned (through shared_ptr) by
// that coroutine, its deadline timer and its client watch. Instantiate it
// only in the file of its stream type: this template is the costly part of
// the build.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "base/text.h"
#include "http/conn.h"
#include "http/date.h"
#include "http/h1_parser.h"
#include "http/h1_wire.h"
#include "http/url.h"

namespace http::detail {

struct ConnInfo {
  std::string remoteAddr;  // "ip:port"
  bool tls = false;
  std::string serverName;  // TLS server name, "" when none
  Clock::time_point accepted = Clock::now();
};

// Generic stream hooks; a stream type may bring better overloads (plain TCP
// has sendfile in conn.h).

// Waits until the stream has input (or its end) without taking it.
template <class Stream>
asio::awaitable<std::tuple<error_code, size_t>> waitReadable(Stream& s, char& byte) {
  co_return co_await rawSocket(s).async_receive(asio::buffer(&byte, 1), tcp::socket::message_peek,
                                                    asio::as_tuple(asio::use_awaitable));
}

// Ends the sending direction so the client sees the end of the response.
template <class Stream>
void shutdownSend(Stream& s) {
  error_code ec;
  rawSocket(s).shutdown(tcp::socket::shutdown_send, ec);
}

// Streams that cannot write synchronously take nothing here.
template <class Stream>
size_t writeNow(Stream&, std::span<const asio::const_buffer>, error_code&) {
  return 0;
}

template <class Stream>
asio::awaitable<error_code> sendFileOn(Stream& s, int fd, uint64_t offset, uint64_t len) {
  IoBuf buf;
  while (len > 0) {
    auto space = buf.prepare(IoBuf::kBlock, IoBuf::kBlock);
    size_t want = static_cast<size_t>(std::min<uint64_t>(space.size(), len));
    ssize_t n = ::pread(fd, space.data(), want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      co_return error_code(errno, boost::system::system_category());
    }
    if (n == 0) co_return error_code(asio::error::eof);
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(space.data(), static_cast<size_t>(n)),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    offset += static_cast<uint64_t>(n);
    len -= static_cast<uint64_t>(n);
  }
  co_return error_code{};
}

template <class Stream>
class H1Conn final : public ConnBase {
 public:
  H1Conn(std::shared_ptr<ServerCore> core, Stream stream, ConnInfo info)
      : ConnBase(std::move(core)), stream_(std::move(stream)), info_(std::move(info)), timer_(stream_.get_executor()),
        watchTimer_(stream_.get_executor()) {}

  // Registers with the server and starts serving.
  void start() {
    enroll();
    auto self = sharedThis();
    asio::co_spawn(stream_.get_executor(), run(),
                   asio::bind_cancellation_slot(cancel_.slot(), [self](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       serverLog("connection from " + self->info_.remoteAddr + " failed: " + x.what());
                     } catch (...) {
                       serverLog("connection from " + self->info_.remoteAddr + " failed");
                     }
                   }));
  }

  void closeIfIdle() override {
    if (idle_) hardClose();
  }

  void forceClose() override {
    hardClose();
    clientGone();
  }

  asio::any_io_executor executor() const override { return const_cast<Stream&>(stream_).get_executor(); }

 private:
  class Writer;
  class BodyReader;

  static constexpr Clock::time_point kNever = Clock::time_point::max();
  // Body bytes a handler left unread that are read and dropped to keep the
  // connection; past this the connection is closed instead.
  static constexpr uint64_t kDrainLimit = 256 * 1024;
  // Response bytes kept before the header goes out: a response this small
  // leaves in one write with a Content-Length.
  static constexpr size_t kBufferLimit = IoBuf::kBlock;
  // What an idle connection holds to read its next request into; a larger
  // request moves to a pooled block. 1024 stays in malloc's per-thread cache.
  static constexpr size_t kIdleBuffer = 1024;

  enum class TimedOut { None, Read, Write };

  std::shared_ptr<H1Conn> sharedThis() { return std::static_pointer_cast<H1Conn>(shared_from_this()); }
  tcp::socket& sock() { return rawSocket(stream_); }

  static Clock::time_point after(Clock::time_point t, base::Duration d) {
    if (d <= base::Duration::zero()) return kNever;
    return t + std::chrono::duration_cast<Clock::duration>(d);
  }

  // ---- deadlines: one timer, re-armed only when a deadline moves earlier.

  void rearm() {
    Clock::time_point due = std::min(reading_ ? readDeadline_ : kNever, writeDeadline_);
    if (due == kNever) return;
    if (timerArmed_ && timerAt_ <= due) return;
    timerArmed_ = true;
    timerAt_ = due;
    timer_.expires_at(due);
    uint64_t gen = ++timerGen_;
    timer_.async_wait([self = sharedThis(), gen](error_code ec) { self->onTimer(ec, gen); });
  }

  void onTimer(error_code ec, uint64_t gen) {
    if (ec || gen != timerGen_) return;
    timerArmed_ = false;
    auto now = Clock::now();
    bool readDue = reading_ && readDeadline_ <= now;
    bool writeDue = writeDeadline_ <= now;
    if (readDue && !writeDue && handlerRunning_) {
      // A body that comes too slowly fails the handler's read, but the
      // handler may still answer (and the connection closes after).
      timedOut_ = TimedOut::Read;
      reading_ = false;
      readCancel_.emit(asio::cancellation_type::terminal);
      rearm();
      return;
    }
    if (readDue || writeDue) {
      timedOut_ = readDue ? TimedOut::Read : TimedOut::Write;
      hardClose();
      return;
    }
    rearm();
  }

  void setReading(bool on) {
    reading_ = on;
    if (on) rearm();
  }

  // Shuts the socket both ways and fails whatever is pending on it. The
  // descriptor stays open until the coroutine ends, so nothing can reuse
  // its number under an operation still in flight.
  void hardClose() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    sock().shutdown(tcp::socket::shutdown_both, ec);
    sock().cancel(ec);
    stopWatch();
  }

  // ---- the client watch: while a handler runs with nothing left to read,
  // a peek notices the client hanging up and cancels the handler. It starts
  // once the handler has run for kWatchDelay: most answers are out by then,
  // and the reactor tries a new peek at once, which costs a system call
  // that finds nothing while the client waits for its answer.

  static constexpr auto kWatchDelay = std::chrono::milliseconds(2);

  void postWatch() {
    watchTimer_.expires_after(kWatchDelay);  // also drops a wait still pending
    watchTimer_.async_wait([self = sharedThis(), gen = exchangeGen_](error_code ec) {
      if (!ec) self->startWatch(gen);
    });
  }

  void startWatch(uint64_t gen) {
    if (gen != exchangeGen_ || !handlerRunning_ || watching_ || !bodyDone_ || !in_.empty() || closed_) return;
    watching_ = true;
    sock().async_receive(asio::buffer(&watchByte_, 1), tcp::socket::message_peek,
                         asio::bind_cancellation_slot(watchCancel_.slot(),
                                                      [self = sharedThis(), gen](error_code ec, size_t n) {
                                                        self->onWatch(gen, ec, n);
                                                      }));
  }

  void onWatch(uint64_t gen, error_code ec, size_t n) {
    if (gen != exchangeGen_ || !watching_) return;
    watching_ = false;
    if (ec == asio::error::operation_aborted) return;
    if (!ec && n > 0) return;  // the next request is already arriving
    if (handlerRunning_) clientGone();
  }

  void stopWatch() {
    watchTimer_.cancel();
    if (!watching_) return;
    watching_ = false;
    watchCancel_.emit(asio::cancellation_type::terminal);
  }

  void clientGone() {
    if (gone_) gone_->store(true, std::memory_order_relaxed);
    if (handlerRunning_ && !cancelled_) {
      cancelled_ = true;
      cancel_.emit(asio::cancellation_type::terminal);
    }
  }

  // ---- I/O helpers

  error_code mapError(error_code ec) const {
    if (ec && timedOut_ != TimedOut::None) return asio::error::timed_out;
    return ec;
  }

  // Reads what is available into in_, with room for at least `min` bytes,
  // growing it up to maxCap.
  asio::awaitable<error_code> readSome(size_t maxCap, size_t min = 4096) {
    if (closed_) co_return mapError(asio::error::shut_down);
    auto space = in_.prepare(min, maxCap);
    if (space.empty()) co_return asio::error::no_buffer_space;
    setReading(true);
    if (timedOut_ == TimedOut::Read) co_return error_code(asio::error::timed_out);
    auto [ec, n] = co_await stream_.async_read_some(
        asio::buffer(space.data(), space.size()),
        asio::bind_cancellation_slot(readCancel_.slot(), asio::as_tuple(asio::use_awaitable)));
    reading_ = false;
    if (!ec) in_.commit(n);
    co_return mapError(ec);
  }

  asio::awaitable<error_code> writeAll(std::span<const asio::const_buffer> bufs) {
    if (closed_) co_return mapError(asio::error::shut_down);
    size_t total = 0;
    for (const auto& b : bufs) total += b.size();
    error_code ec;
    size_t done = writeNow(stream_, bufs, ec);
    if (ec) co_return mapError(ec);
    if (done == total) co_return error_code{};
    // The rest waits for the socket to drain.
    std::array<asio::const_buffer, 16> rest;
    size_t nr = 0;
    for (const auto& b : bufs) {
      if (done >= b.size()) {
        done -= b.size();
        continue;
      }
      rest[nr++] = asio::const_buffer(static_cast<const char*>(b.data()) + done, b.size() - done);
      done = 0;
    }
    auto [wec, n] = co_await asio::async_write(stream_, std::span<const asio::const_buffer>(rest.data(), nr),
                                               asio::as_tuple(asio::use_awaitable));
    co_return mapError(wec);
  }

  asio::awaitable<error_code> writeAll(asio::const_buffer b) {
    co_return co_await writeAll(std::span<const asio::const_buffer>(&b, 1));
  }

  // Answers a request that could not be served and marks the connection for
  // closing.
  asio::awaitable<void> replyError(int status, std::string_view detail) {
    lingerWanted_ = true;
    writeDeadline_ = after(Clock::now(), core_->opts.writeTimeout);
    rearm();
    std::string reply = errorReply(status, detail, currentHttpDate());
    co_await writeAll(asio::const_buffer(reply.data(), reply.size()));
    writeDeadline_ = kNever;
  }

  asio::awaitable<void> run();
  asio::awaitable<bool> serveOne(Clock::time_point t0);
  asio::awaitable<void> closeConnection();

  Stream stream_;
  ConnInfo info_;
  asio::steady_timer timer_;
  asio::steady_timer watchTimer_;          // starts the client watch
  asio::cancellation_signal cancel_;       // bound to the connection coroutine
  asio::cancellation_signal watchCancel_;  // the client watch's peek
  asio::cancellation_signal readCancel_;   // the read in progress
  IoBuf in_;

  Clock::time_point readDeadline_ = kNever;
  Clock::time_point writeDeadline_ = kNever;
  Clock::time_point timerAt_ = kNever;
  uint64_t timerGen_ = 0;
  bool timerArmed_ = false;
  bool reading_ = false;
  TimedOut timedOut_ = TimedOut::None;

  uint64_t exchangeGen_ = 0;
  uint64_t pipelined_ = 0;
  std::shared_ptr<std::atomic<bool>> gone_;
  bool idle_ = false;
  bool closed_ = false;
  bool lingerWanted_ = false;
  bool handlerRunning_ = false;
  bool cancelled_ = false;
  bool watching_ = false;
  bool bodyDone_ = true;
  bool bodyFailed_ = false;
  bool keepAliveWanted_ = true;
  bool expectContinue_ = false;
  bool sentContinue_ = false;
  char watchByte_ = 0;
};

// ---- the response

template <class Stream>
class H1Conn<Stream>::Writer final : public ResponseWriter {
 public:
  Writer(H1Conn& c, const Request& r, bool head) : c_(c), req_(r), isHead_(head) {}

  Headers& header() override { return status_ ? scratch_ : headers_; }

  void writeHeader(int status) override {
    if (status_) return;
    if (status < 100 || status > 999) {
      serverLog("invalid response status code " + std::to_string(status) + "; sent 500 instead");
      status = 500;
    }
    status_ = status;
    bodyAllowed_ = !((status >= 100 && status < 200) || status == 204 || status == 304);
  }
  bool wroteHeader() const override { return status_ != 0; }
  int status() const override { return status_; }

  asio::awaitable<base::Result<>> write(std::string_view data) override {
    if (auto r = admit(data.size()); !r || skip_) {
      skip_ = false;
      co_return r;
    }
    if (!committed_) {
      if (out_.size() + data.size() <= kBufferLimit) {
        out_.append(data);
        written_ += data.size();
        co_return base::Result<>{};
      }
      commit(false);
    }
    written_ += data.size();
    co_return co_await send(data, false);
  }

  asio::awaitable<base::Result<>> flush() override {
    if (!status_) writeHeader(200);
    if (failed_) co_return base::Fail(*failure_);
    if (!committed_) commit(false);
    co_return co_await send({}, false);
  }

  asio::awaitable<base::Result<>> sendFile(int fd, uint64_t offset, uint64_t len) override {
    if (auto r = admit(len); !r || skip_) {
      skip_ = false;
      co_return r;
    }
    if (!committed_ && out_.size() + len <= kBufferLimit) {
      // Small files go out with the header in one write.
      auto space = out_.prepare(static_cast<size_t>(len), kBufferLimit);
      size_t got = 0;
      while (got < len) {
        ssize_t n = ::pread(fd, space.data() + got, static_cast<size_t>(len) - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          co_return fail(n < 0 ? base::Error::fromErrno(errno, "read file")
                               : base::Error("read file: unexpected EOF", base::ErrorKind::IO));
        }
        got += static_cast<size_t>(n);
      }
      out_.commit(got);
      written_ += len;
      co_return base::Result<>{};
    }
    if (!committed_) commit(false);
    written_ += len;
    if (framing_ == Framing::Chunked) {
      char hdr[24];
      int n = std::snprintf(hdr, sizeof hdr, "%llx\r\n", static_cast<unsigned long long>(len));
      if (auto r = co_await send({}, false); !r) co_return r;
      if (auto ec = co_await c_.writeAll(asio::buffer(hdr, static_cast<size_t>(n)))) co_return fail(writeError(ec));
      pendingCrlf_ = true;
    } else {
      if (auto r = co_await send({}, false); !r) co_return r;
    }
    if (auto ec = co_await sendFileOn(c_.stream_, fd, offset, len)) {
      if (ec == asio::error::eof) co_return fail(base::Error("send file: file ended early", base::ErrorKind::IO));
      co_return fail(writeError(ec));
    }
    co_return base::Result<>{};
  }

  bool committed() const { return committed_; }
  bool closeAfter() const { return closeAfter_; }
  bool failed() const { return failed_; }

  // Completes the response after the handler returned.
  asio::awaitable<void> finish() {
    if (!status_) writeHeader(200);
    if (failed_) co_return;
    if (!committed_) commit(true);
    co_await send({}, true);
    if (framing_ == Framing::Length && !isHead_ && written_ < declared_) {
      // The client waits for bytes that will never come: only closing ends it.
      closeAfter_ = true;
    }
  }

 private:
  enum class Framing { None, Length, Chunked, Close };

  // Common checks before body bytes; sets skip_ when the bytes are only
  // counted (HEAD).
  base::Result<> admit(uint64_t n) {
    if (!status_) writeHeader(200);
    if (failed_) return base::Fail(*failure_);
    if (!bodyAllowed_) {
      if (n == 0) {
        skip_ = true;
        return {};
      }
      return base::Fail("http: request method or response status code does not allow body",
                        base::ErrorKind::Invalid);
    }
    if (declaredByHandler_ && written_ + n > declared_) {
      return base::Fail("http: wrote more than the declared Content-Length", base::ErrorKind::Invalid);
    }
    if (isHead_) {
      written_ += n;
      skip_ = true;
    }
    return {};
  }

  base::Result<> fail(base::Error e) {
    failed_ = true;
    closeAfter_ = true;
    failure_ = std::make_shared<base::Error>(e);
    return base::Fail(std::move(e));
  }

  base::Error writeError(error_code ec) const {
    if (ec == asio::error::timed_out) return base::Error("write: i/o timeout", base::ErrorKind::Timeout);
    if (c_.gone_ && c_.gone_->load()) return base::Error("write: client went away", base::ErrorKind::Canceled);
    return base::Error("write: " + ec.message(), base::ErrorKind::Closed);
  }

  void commit(bool final) {
    committed_ = true;
    if (auto cl = headers_.get("Content-Length")) {
      if (auto n = parseContentLength(*cl)) {
        declared_ = *n;
        declaredByHandler_ = true;
      } else {
        serverLog("invalid Content-Length " + base::quote(*cl) + " set by a handler; dropped");
        headers_.del("Content-Length");
      }
    }
    headers_.del("Transfer-Encoding");
    bool addLength = false;
    if (!bodyAllowed_) {
      framing_ = Framing::None;
      if (status_ != 304) headers_.del("Content-Length");
    } else if (isHead_) {
      framing_ = Framing::None;
      if (!declaredByHandler_ && final && written_ > 0) {
        declared_ = written_;
        addLength = true;
      }
    } else if (declaredByHandler_) {
      framing_ = Framing::Length;
    } else if (final) {
      framing_ = Framing::Length;
      declared_ = out_.size();
      addLength = true;
    } else if (req_.protoMinor >= 1) {
      framing_ = Framing::Chunked;
    } else {
      framing_ = Framing::Close;
    }

    bool handlerClose = false;
    for (auto v : headers_.values("Connection")) handlerClose |= hasToken(v, "close");
    if (handlerClose || framing_ == Framing::Close || !c_.keepAliveWanted_ || c_.core_->closing() ||
        c_.cancelled_ || c_.bodyFailed_) {
      closeAfter_ = true;
    }
    if (!c_.bodyDone_ && !isHead_) {
      // The rest of the body must be read before the next request; don't
      // wait for a body the client was never told to send, nor a large one.
      if (c_.expectContinue_ && !c_.sentContinue_) closeAfter_ = true;
      else if (req_.body && req_.body->contentLength() > static_cast<int64_t>(kDrainLimit)) closeAfter_ = true;
    }

    std::string& h = headBuf_;
    h.reserve(256 + headers_.size() * 40);
    appendStatusLine(h, status_);
    for (const auto& [name, value] : headers_) appendHeader(h, name, value);
    if (!headers_.has("Date")) {
      h += "Date: ";
      h += currentHttpDate();
      h += "\r\n";
    }
    if (addLength) {
      h += "Content-Length: ";
      h += std::to_string(declared_);
      h += "\r\n";
    }
    if (framing_ == Framing::Chunked) h += "Transfer-Encoding: chunked\r\n";
    if (closeAfter_ && !handlerClose) {
      h += "Connection: close\r\n";
    } else if (!closeAfter_ && req_.protoMinor == 0) {
      h += "Connection: keep-alive\r\n";
    }
    h += "\r\n";
  }

  // Writes the header (if not yet sent), the buffered body and `extra` in one
  // gather write, framed as a chunk when chunked; `last` ends a chunked body.
  asio::awaitable<base::Result<>> send(std::string_view extra, bool last) {
    std::array<asio::const_buffer, 7> bufs;
    size_t nb = 0;
    if (!headSent_) bufs[nb++] = asio::buffer(headBuf_);
    if (pendingCrlf_) bufs[nb++] = asio::buffer("\r\n", 2);
    const size_t bodyLen = out_.size() + extra.size();
    char chunkHdr[24];
    const bool chunk = framing_ == Framing::Chunked && bodyLen > 0;
    if (chunk) {
      int n = std::snprintf(chunkHdr, sizeof chunkHdr, "%zx\r\n", bodyLen);
      bufs[nb++] = asio::buffer(chunkHdr, static_cast<size_t>(n));
    }
    if (!out_.empty()) bufs[nb++] = asio::buffer(out_.data(), out_.size());
    if (!extra.empty()) bufs[nb++] = asio::buffer(extra);
    if (chunk) bufs[nb++] = asio::buffer("\r\n", 2);
    if (last && framing_ == Framing::Chunked) bufs[nb++] = asio::buffer("0\r\n\r\n", 5);
    if (nb == 0) co_return base::Result<>{};
    auto ec = co_await c_.writeAll(std::span<const asio::const_buffer>(bufs.data(), nb));
    headSent_ = true;
    pendingCrlf_ = false;
    out_.clear();
    if (ec) co_return fail(writeError(ec));
    co_return base::Result<>{};
  }

  H1Conn& c_;
  const Request& req_;
  const bool isHead_;
  Headers headers_;
  Headers scratch_;
  std::string headBuf_;
  IoBuf out_;
  int status_ = 0;
  bool bodyAllowed_ = true;
  bool committed_ = false;
  bool headSent_ = false;
  bool pendingCrlf_ = false;
  bool closeAfter_ = false;
  bool failed_ = false;
  bool skip_ = false;
  bool declaredByHandler_ = false;
  Framing framing_ = Framing::None;
  uint64_t declared_ = 0;
  uint64_t written_ = 0;
  std::shared_ptr<base::Error> failure_;
};

// ---- the request body

template <class Stream>
class H1Conn<Stream>::BodyReader final : public Body {
 public:
  BodyReader(H1Conn& c, RequestParser& p, Writer& w, int64_t length) : c_(c), p_(p), w_(w), length_(length) {}

  asio::awaitable<base::Result<size_t>> read(std::span<char> buf) override {
    if (c_.bodyDone_) co_return size_t{0};
    if (failure_) co_return base::Fail(*failure_);
    if (buf.empty()) co_return size_t{0};
    if (c_.expectContinue_ && !c_.sentContinue_) {
      c_.sentContinue_ = true;
      // Once the final answer is out the client must not be invited to send.
      if (!w_.committed()) {
        static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        if (auto ec = co_await c_.writeAll(asio::const_buffer(kContinue, sizeof kContinue - 1))) {
          co_return fail(readError(ec));
        }
      }
    }
    for (;;) {
      if (!c_.in_.empty()) {
        p_.setSink(buf.data(), buf.size());
        while (!c_.in_.empty() && p_.copied() == 0 && !p_.is_done()) {
          boost::beast::error_code ec;
          size_t used = p_.put(asio::buffer(c_.in_.data(), c_.in_.size()), ec);
          c_.in_.consume(used);
          if (ec == boost::beast::http::error::need_more) break;
          if (ec) co_return fail(base::Error("http: invalid request body: " + ec.message(), base::ErrorKind::Invalid));
          if (used == 0) break;
        }
        if (p_.is_done()) {
          c_.bodyDone_ = true;
          c_.postWatch();
        }
        if (p_.copied() > 0 || p_.is_done()) co_return p_.copied();
      }
      if (auto ec = co_await c_.readSome(IoBuf::kBlock)) co_return fail(readError(ec));
    }
  }

  int64_t contentLength() const override { return length_; }

  // Reads and drops the rest of the body, at most `limit` bytes; true when
  // the body ended within it.
  asio::awaitable<bool> drain(uint64_t limit) {
    char scratch[4096];
    uint64_t total = 0;
    while (!c_.bodyDone_) {
      auto r = co_await read(std::span<char>(scratch, sizeof scratch));
      if (!r) co_return false;
      total += *r;
      if (total > limit) co_return false;
    }
    co_return true;
  }

 private:
  base::Error readError(error_code ec) const {
    if (ec == asio::error::timed_out) return base::Error("read: i/o timeout", base::ErrorKind::Timeout);
    if (ec == asio::error::eof) return base::Error("unexpected EOF", base::ErrorKind::Closed);
    return base::Error("read: " + ec.message(), base::ErrorKind::Closed);
  }

  base::Result<size_t> fail(base::Error e) {
    c_.bodyFailed_ = true;
    failure_ = std::make_shared<base::Error>(e);
    return base::Fail(std::move(e));
  }

  H1Conn& c_;
  RequestParser& p_;
  Writer& w_;
  int64_t length_;
  std::shared_ptr<base::Error> failure_;
};

// ---- the connection loop

template <class Stream>
asio::awaitable<void> H1Conn<Stream>::run() {
  // Handlers run inside this coroutine and see errors as values: a cancelled
  // client must not turn their next co_await into an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  const ServerOptions& o = core_->opts;
  bool first = true;
  for (;;) {
    Clock::time_point t0 = info_.accepted;
    if (in_.empty()) {
      // Between requests the connection holds no buffer: idle keep-alive
      // connections cost little memory.
      in_.release();
      if (core_->closing() || closed_) break;
      idle_ = true;
      // Without an idle limit of its own a connection may idle as long as a
      // request may take to read.
      readDeadline_ = first ? std::min(after(t0, o.readHeaderTimeout), after(t0, o.readTimeout))
                            : after(Clock::now(), o.idleTimeout > base::Duration::zero() ? o.idleTimeout
                                                                                          : o.readTimeout);
      // The wait is a read into a small buffer: one system call brings the
      // whole of a typical request.
      in_.reserveExact(kIdleBuffer);
      auto ec = co_await readSome(kIdleBuffer, 1);
      idle_ = false;
      if (ec || closed_) break;
      if (!first) t0 = Clock::now();
    } else if (!first) {
      t0 = Clock::now();
      // Pipelined requests are served without waiting for the socket; let
      // other connections have the thread now and then.
      if (++pipelined_ % 16 == 0) co_await asio::post(stream_.get_executor(), asio::use_awaitable);
    }
    first = false;
    if (!co_await serveOne(t0)) break;
    if (core_->closing()) break;
  }
  co_await closeConnection();
}

template <class Stream>
asio::awaitable<bool> H1Conn<Stream>::serveOne(Clock::time_point t0) {
  const ServerOptions& o = core_->opts;
  ++exchangeGen_;
  cancelled_ = false;
  Request req;
  req.remoteAddr = info_.remoteAddr;
  req.tls = info_.tls;
  req.serverName = info_.serverName;
  RequestParser parser(req, o.maxHeaderBytes);

  // The header, within the read-header and the whole-request deadlines.
  readDeadline_ = std::min(after(t0, o.readHeaderTimeout), after(t0, o.readTimeout));
  for (;;) {
    if (!in_.empty()) {
      boost::beast::error_code ec;
      size_t used = parser.put(asio::buffer(in_.data(), in_.size()), ec);
      in_.consume(used);
      if (!ec && parser.is_header_done()) break;
      if (ec == boost::beast::http::error::header_limit) {
        co_await replyError(431, "");
        co_return false;
      }
      if (ec == boost::beast::http::error::bad_version && isOtherHttpVersion(in_.view())) {
        co_await replyError(505, "");
        co_return false;
      }
      if (ec && ec != boost::beast::http::error::need_more) {
        co_await replyError(400, "");
        co_return false;
      }
      if (!ec && used == 0) {
        co_await replyError(400, "");
        co_return false;
      }
    }
    // A client that stops mid-header or times out gets no answer: nothing
    // was asked yet that could be answered.
    if (co_await readSome(o.maxHeaderBytes + IoBuf::kBlock)) co_return false;
  }

  if (req.protoMajor != 1) {
    co_await replyError(505, "");
    co_return false;
  }
  if (parser.duplicateHost()) {
    co_await replyError(400, "too many Host headers");
    co_return false;
  }
  if (req.protoMinor >= 1 && !parser.sawHost()) {
    co_await replyError(400, "missing required Host header");
    co_return false;
  }
  if (parser.sawTransferEncoding() && (!parser.chunked() || parser.sawContentLength() || req.protoMinor == 0)) {
    // Framing the client and a proxy could read differently: refuse.
    co_await replyError(400, "invalid Transfer-Encoding");
    co_return false;
  }
  auto target = parseRequestTarget(req.target);
  if (!target) {
    co_await replyError(400, target.error().message());
    co_return false;
  }
  req.path = std::move(target->path);
  req.rawQuery = std::move(target->rawQuery);
  if (!target->authority.empty()) req.host = std::move(target->authority);

  expectContinue_ = false;
  sentContinue_ = false;
  bodyFailed_ = false;
  if (auto expect = req.headers.get("Expect")) {
    if (req.protoMinor >= 1 && base::iequals(base::trimSpace(*expect), "100-continue")) {
      expectContinue_ = true;
    } else if (req.protoMinor >= 1) {
      co_await replyError(417, "");
      co_return false;
    }
  }

  keepAliveWanted_ = parser.keep_alive();
  bodyDone_ = parser.is_done();
  int64_t length = -1;
  if (!parser.chunked()) {
    auto cl = parser.content_length();
    length = cl ? static_cast<int64_t>(*cl) : 0;
  }
  gone_ = req.gone;
  const bool head = req.method == "HEAD";
  Writer w(*this, req, head);
  BodyReader body(*this, parser, w, length);
  req.body = &body;

  // The body is read within the whole-request deadline; the response is
  // written within the write deadline, counted from the end of the header.
  readDeadline_ = after(t0, o.readTimeout);
  writeDeadline_ = after(Clock::now(), o.writeTimeout);
  rearm();
  handlerRunning_ = true;
  // A handler that answers at once never pays for the watch.
  if (bodyDone_) postWatch();
  std::string failure;
  try {
    co_await core_->handler->serve(w, req);
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "exception";
  } catch (...) {
    failure = "unknown exception";
  }
  handlerRunning_ = false;
  stopWatch();
  if (!failure.empty()) {
    serverLog("panic serving " + info_.remoteAddr + ": " + failure);
    if (!w.committed() && !closed_) co_await replyError(500, "");
    writeDeadline_ = kNever;
    co_return false;
  }
  if (closed_) co_return false;
  co_await w.finish();
  writeDeadline_ = kNever;
  if (w.failed() || w.closeAfter() || closed_ || cancelled_) {
    lingerWanted_ = !bodyDone_;
    co_return false;
  }
  if (!bodyDone_ && !co_await body.drain(kDrainLimit)) {
    lingerWanted_ = true;
    co_return false;
  }
  co_return true;
}

template <class Stream>
asio::awaitable<void> H1Conn<Stream>::closeConnection() {
  if (!closed_) {
    error_code ec;
    bool linger = lingerWanted_ || !in_.empty() || sock().available(ec) > 0;
    shutdownSend(stream_);
    if (linger) {
      // Closing with unread input makes the kernel reset the connection,
      // which can destroy the answer before the client reads it. Read and
      // drop what is still coming, briefly.
      in_.clear();
      readDeadline_ = Clock::now() + std::chrono::milliseconds(500);
      uint64_t dropped = 0;
      while (dropped < kDrainLimit) {
        if (co_await readSome(IoBuf::kBlock)) break;
        dropped += in_.size();
        in_.clear();
      }
    }
    closed_ = true;
  }
  error_code ec;
  sock().close(ec);
  ++timerGen_;
  timer_.cancel();
  in_.release();
}

// Starts serving HTTP/1.1 on an accepted stream.
template <class Stream>
void startH1(std::shared_ptr<ServerCore> core, Stream stream, ConnInfo info) {
  std::make_shared<H1Conn<Stream>>(std::move(core), std::move(stream), std::move(info))->start();
}

}  // namespace http::detail
