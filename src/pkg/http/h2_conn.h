#pragma once
// One HTTP/2 server connection over a stream (TLS after ALPN "h2"), driven by
// libnghttp2's server session: framing, HPACK, SETTINGS, PING and flow
// control are the library's; this file feeds it the bytes read from the
// stream, writes what it produces, and runs every request stream's handler
// as a coroutine of its own behind the same Request and ResponseWriter as
// HTTP/1.1.
//
// Everything runs on the connection's executor, one step at a time (a
// strand, or the single thread of a one-thread server): the read loop, the write loop
// and every stream's handler, so the session needs no lock.
//
// Flow control of request bodies follows the handler: a body's bytes are
// acknowledged to the client (WINDOW_UPDATE) only as the handler reads them,
// up to a window of kStreamWindow bytes per stream. Response bodies wait for
// the client's window: write() returns once the stream's buffered output is
// below kHighWater.
//
// A client's RST_STREAM, or the connection ending, cancels the stream's
// handler (terminal cancellation on its slot, Request::clientGone()).
// Graceful shutdown sends GOAWAY and lets the streams in progress finish.
#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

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

#include "base/text.h"
#include "http/conn.h"
#include "http/date.h"
#include "http/h1_conn.h"
#include "http/h1_wire.h"
#include "http/url.h"

namespace http::detail {

template <class Stream>
class H2Conn final : public ConnBase {
 public:
  static constexpr uint32_t kMaxConcurrentStreams = 250;
  static constexpr int32_t kStreamWindow = 1 << 20;
  static constexpr int32_t kConnWindow = 16 << 20;
  static constexpr size_t kHighWater = 64 * 1024;
  // Response bytes kept before the header goes out: a response this small
  // leaves with a content-length.
  static constexpr size_t kBufferLimit = 16 * 1024;

  H2Conn(std::shared_ptr<ServerCore> core, Stream stream, ConnInfo info)
      : ConnBase(std::move(core)),
        stream_(std::move(stream)),
        info_(std::move(info)),
        writeKick_(stream_.get_executor(), Clock::time_point::max()),
        writerExit_(stream_.get_executor(), Clock::time_point::max()),
        readTimer_(stream_.get_executor()),
        writeTimer_(stream_.get_executor()) {}

  ~H2Conn() override {
    if (session_) nghttp2_session_del(session_);
  }

  void start() {
    enroll();
    auto self = sharedThis();
    asio::co_spawn(stream_.get_executor(), run(), [self](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        serverLog("http2: connection from " + self->info_.remoteAddr + " failed: " + x.what());
      } catch (...) {
        serverLog("http2: connection from " + self->info_.remoteAddr + " failed");
      }
    });
  }

  void closeIfIdle() override { goAway(); }

  void forceClose() override {
    if (session_ && !closed_) nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    hardClose();
  }

  asio::any_io_executor executor() const override { return const_cast<Stream&>(stream_).get_executor(); }

 private:
  class StreamState;
  class Writer;
  class BodyReader;

  std::shared_ptr<H2Conn> sharedThis() { return std::static_pointer_cast<H2Conn>(shared_from_this()); }
  tcp::socket& sock() { return rawSocket(stream_); }

  // ---- one request stream

  class StreamState {
   public:
    StreamState(H2Conn& c, int32_t id)
        : conn(c), id(id), wake(c.stream_.get_executor(), Clock::time_point::max()),
          deadline(c.stream_.get_executor()) {}
    H2Conn& conn;
    const int32_t id;
    Request req;
    size_t headerBytes = 0;
    std::string cookies;  // cookie fields joined with "; "
    // Request body received and not yet read by the handler.
    std::deque<std::string> bodyIn;
    size_t bodyOff = 0;
    bool bodyEnded = false;
    // Response bytes not yet taken by the session.
    std::string out;
    size_t outPos = 0;
    bool outEof = false;       // the handler is done: no more bytes come
    bool submitted = false;    // the response header went to the session
    bool deferred = false;     // the data source said "later"
    bool handlerRunning = false;
    bool closed = false;       // the session closed the stream
    bool reset = false;        // closed before the response was complete
    asio::steady_timer wake;   // wakes the handler (body data, room, close)
    asio::steady_timer deadline;  // the read (body) and write deadlines
    Clock::time_point readBy = Clock::time_point::max();
    Clock::time_point writeBy = Clock::time_point::max();
    asio::cancellation_signal cancel;
    std::unique_ptr<BodyReader> body;

    size_t outPending() const { return out.size() - outPos; }
  };

  // ---- the response

  class Writer final : public ResponseWriter {
   public:
    Writer(std::shared_ptr<StreamState> s, bool head) : s_(std::move(s)), isHead_(head) {}

    Headers& header() override { return status_ ? scratch_ : headers_; }
    void writeHeader(int status) override {
      if (status_) return;
      if (status < 100 || status > 999) {
        serverLog("invalid response status code " + std::to_string(status) + "; sent 500 instead");
        status = 500;
      }
      // Informational answers are not ours to send in HTTP/2 (the library
      // would need a separate HEADERS frame); treat them as no body.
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
      written_ += data.size();
      s_->out.append(data);
      if (!s_->submitted) {
        if (s_->out.size() <= kBufferLimit) co_return base::Result<>{};
        submit(false);
      }
      co_return co_await drainTo(kHighWater);
    }

    asio::awaitable<base::Result<>> flush() override {
      if (!status_) writeHeader(200);
      if (auto r = alive(); !r) co_return r;
      if (!s_->submitted) submit(false);
      co_return co_await drainTo(1);
    }

    asio::awaitable<base::Result<>> sendFile(int fd, uint64_t offset, uint64_t len) override {
      if (auto r = admit(len); !r || skip_) {
        skip_ = false;
        co_return r;
      }
      // Counted here once; the pieces below go straight to the buffer.
      written_ += len;
      while (len > 0) {
        if (auto r = alive(); !r) co_return r;
        size_t want = static_cast<size_t>(std::min<uint64_t>(len, 16 * 1024));
        size_t old = s_->out.size();
        s_->out.resize(old + want);
        ssize_t n;
        do {
          n = ::pread(fd, s_->out.data() + old, want, static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
          s_->out.resize(old);
          co_return fail(n < 0 ? base::Error::fromErrno(errno, "read file")
                               : base::Error("send file: file ended early", base::ErrorKind::IO));
        }
        s_->out.resize(old + static_cast<size_t>(n));
        offset += static_cast<uint64_t>(n);
        len -= static_cast<uint64_t>(n);
        if (!s_->submitted) {
          if (s_->out.size() <= kBufferLimit) continue;
          submit(false);
        }
        if (auto r = co_await drainTo(kHighWater); !r) co_return r;
      }
      co_return base::Result<>{};
    }

    // Completes the response after the handler returned.
    void finish() {
      if (!status_) writeHeader(200);
      if (failed_ || s_->closed) return;
      if (!s_->submitted) {
        submit(true);
      } else {
        s_->outEof = true;
        s_->conn.resume(*s_);
      }
    }

    bool committed() const { return s_->submitted; }

   private:
    base::Result<> alive() {
      if (failed_) return base::Fail(*failure_);
      if (s_->closed || s_->conn.closed_) {
        return fail(base::Error("http2: stream closed by the client", base::ErrorKind::Canceled));
      }
      return {};
    }

    base::Result<> admit(uint64_t n) {
      if (!status_) writeHeader(200);
      if (auto r = alive(); !r) return r;
      if (!bodyAllowed_) {
        if (n == 0) {
          skip_ = true;
          return {};
        }
        return base::Fail("http: request method or response status code does not allow body",
                          base::ErrorKind::Invalid);
      }
      if (declared_ && written_ + n > *declared_) {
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
      failure_ = std::make_shared<base::Error>(e);
      return base::Fail(std::move(e));
    }

    // Waits until at most `limit` - 1 bytes are buffered (all sent for 1).
    asio::awaitable<base::Result<>> drainTo(size_t limit) {
      s_->conn.resume(*s_);
      while (s_->outPending() >= limit) {
        if (auto r = alive(); !r) co_return r;
        auto [ec] = co_await s_->wake.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
      }
      co_return alive();
    }

    void submit(bool final) {
      StreamState& s = *s_;
      s.submitted = true;
      if (final) s.outEof = true;
      if (auto cl = headers_.get("Content-Length")) {
        if (auto n = parseContentLength(*cl)) {
          declared_ = *n;
        } else {
          serverLog("invalid Content-Length " + base::quote(*cl) + " set by a handler; dropped");
          headers_.del("Content-Length");
        }
      }
      bool addLength = false;
      uint64_t length = 0;
      if (!bodyAllowed_) {
        if (status_ != 304) headers_.del("Content-Length");
      } else if (!declared_ && final) {
        addLength = true;
        length = isHead_ ? written_ : s.out.size();
        if (isHead_ && written_ == 0) addLength = false;
      }
      std::vector<std::string> names;
      names.reserve(headers_.size() + 3);
      std::vector<nghttp2_nv> nva;
      nva.reserve(headers_.size() + 3);
      std::string statusText = std::to_string(status_);
      std::string date;
      std::string lengthText;
      auto add = [&](std::string_view name, std::string_view value) {
        nghttp2_nv nv;
        nv.name = reinterpret_cast<uint8_t*>(const_cast<char*>(name.data()));
        nv.namelen = name.size();
        nv.value = reinterpret_cast<uint8_t*>(const_cast<char*>(value.data()));
        nv.valuelen = value.size();
        nv.flags = NGHTTP2_NV_FLAG_NONE;
        nva.push_back(nv);
      };
      add(":status", statusText);
      // `names` never grows past its reserved size, so the pointers handed
      // to `nva` stay valid: one lower-casing per field.
      for (const auto& [name, value] : headers_) {
        std::string lower = base::toLower(name);
        // Connection-specific fields do not exist in HTTP/2.
        if (lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
            lower == "transfer-encoding" || lower == "upgrade" || lower.empty()) {
          continue;
        }
        names.push_back(std::move(lower));
        add(names.back(), value);
      }
      if (!headers_.has("Date")) {
        date = std::string(currentHttpDate());
        add("date", date);
      }
      if (addLength) {
        lengthText = std::to_string(length);
        add("content-length", lengthText);
      }
      bool noData = !bodyAllowed_ || isHead_ || (final && s.out.empty());
      nghttp2_data_provider prd;
      prd.source.ptr = &s;
      prd.read_callback = &H2Conn::onReadData;
      int rv = nghttp2_submit_response(s.conn.session_, s.id, nva.data(), nva.size(), noData ? nullptr : &prd);
      if (rv != 0) {
        fail(base::Error(std::string("http2: ") + nghttp2_strerror(rv), base::ErrorKind::IO));
        return;
      }
      if (noData) {
        // Nothing more may follow the header.
        s.out.clear();
        s.outPos = 0;
        s.outEof = true;
      }
      s.conn.kick();
    }

    std::shared_ptr<StreamState> s_;
    const bool isHead_;
    Headers headers_;
    Headers scratch_;
    int status_ = 0;
    bool bodyAllowed_ = true;
    bool failed_ = false;
    bool skip_ = false;
    std::optional<uint64_t> declared_;
    uint64_t written_ = 0;
    std::shared_ptr<base::Error> failure_;
  };

  // ---- the request body

  class BodyReader final : public Body {
   public:
    BodyReader(StreamState& s, int64_t length) : s_(s), length_(length) {}
    asio::awaitable<base::Result<size_t>> read(std::span<char> buf) override {
      for (;;) {
        if (!s_.bodyIn.empty()) {
          size_t n = 0;
          while (n < buf.size() && !s_.bodyIn.empty()) {
            std::string& front = s_.bodyIn.front();
            size_t take = std::min(buf.size() - n, front.size() - s_.bodyOff);
            std::memcpy(buf.data() + n, front.data() + s_.bodyOff, take);
            n += take;
            s_.bodyOff += take;
            if (s_.bodyOff == front.size()) {
              s_.bodyIn.pop_front();
              s_.bodyOff = 0;
            }
          }
          s_.conn.consumed(s_, n);
          co_return n;
        }
        if (s_.bodyEnded) co_return size_t{0};
        if (s_.reset || s_.closed || s_.conn.closed_) {
          co_return base::Fail("http2: client reset the stream before the body ended", base::ErrorKind::Canceled);
        }
        auto [ec] = co_await s_.wake.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
      }
    }
    int64_t contentLength() const override { return length_; }

   private:
    StreamState& s_;
    int64_t length_;
  };

  // ---- session plumbing

  // Lets the write loop run.
  void kick() {
    writeWanted_ = true;
    writeKick_.cancel();
  }

  void resume(StreamState& s) {
    if (s.deferred && !closed_) {
      s.deferred = false;
      nghttp2_session_resume_data(session_, s.id);
    }
    kick();
  }

  // The handler read `n` body bytes: let the client send as many more.
  void consumed(StreamState& s, size_t n) {
    if (n == 0 || closed_ || !session_) return;
    nghttp2_session_consume(session_, s.id, n);
    kick();
  }

  void goAway() {
    if (goingAway_ || closed_ || !session_) return;
    goingAway_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    kick();
  }

  void hardClose() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    sock().shutdown(tcp::socket::shutdown_both, ec);
    sock().cancel(ec);
    writeKick_.cancel();
    readTimer_.cancel();
    writeTimer_.cancel();
    for (auto& [id, s] : streams_) cancelStream(*s);
  }

  // The preface and first frames must come within the header deadline, like
  // the first request of an HTTP/1.1 connection.
  void firstDeadline() {
    auto d = core_->opts.readHeaderTimeout;
    if (d <= base::Duration::zero()) return;
    readTimer_.expires_after(std::chrono::duration_cast<Clock::duration>(d));
    readTimer_.async_wait([self = sharedThis(), gen = ++readGen_](error_code ec) {
      if (!ec && gen == self->readGen_ && !self->gotInput_) self->hardClose();
    });
  }

  // With no stream open, the connection ends after the idle timeout.
  void armIdle() {
    auto d = core_->opts.idleTimeout;
    if (!streams_.empty() || d <= base::Duration::zero() || closed_ || goingAway_) return;
    readTimer_.expires_after(std::chrono::duration_cast<Clock::duration>(d));
    readTimer_.async_wait([self = sharedThis(), gen = ++readGen_](error_code ec) {
      if (!ec && gen == self->readGen_ && self->streams_.empty()) self->goAway();
    });
  }

  void cancelStream(StreamState& s) {
    s.reset = true;
    s.req.gone->store(true, std::memory_order_relaxed);
    s.wake.cancel();
    s.deadline.cancel();
    if (s.handlerRunning) s.cancel.emit(asio::cancellation_type::terminal);
  }

  void armDeadline(const std::shared_ptr<StreamState>& s) {
    Clock::time_point due = std::min(s->bodyEnded ? Clock::time_point::max() : s->readBy, s->writeBy);
    if (due == Clock::time_point::max()) return;
    s->deadline.expires_at(due);
    s->deadline.async_wait([self = sharedThis(), s](error_code ec) {
      if (ec || s->closed || self->closed_) return;
      auto now = Clock::now();
      if (now >= s->writeBy || (!s->bodyEnded && now >= s->readBy)) {
        nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
        self->cancelStream(*s);
        self->kick();
        return;
      }
      self->armDeadline(s);
    });
  }

  StreamState* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // Called by the session for response bytes.
  static ssize_t onReadData(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
    auto* s = static_cast<StreamState*>(source->ptr);
    size_t n = std::min(length, s->outPending());
    if (n > 0) {
      std::memcpy(buf, s->out.data() + s->outPos, n);
      s->outPos += n;
      if (s->outPos == s->out.size()) {
        s->out.clear();
        s->outPos = 0;
      } else if (s->outPos > kHighWater) {
        s->out.erase(0, s->outPos);
        s->outPos = 0;
      }
      if (s->outPending() < kHighWater) s->wake.cancel();
    }
    if (s->outPending() == 0) {
      if (s->outEof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        s->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<StreamState>(*c, frame->hd.stream_id);
    s->req.remoteAddr = c->info_.remoteAddr;
    s->req.tls = c->info_.tls;
    s->req.serverName = c->info_.serverName;
    s->req.protoMajor = 2;
    s->req.protoMinor = 0;
    c->streams_.emplace(frame->hd.stream_id, std::move(s));
    return 0;
  }

  static int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    StreamState* s = c->find(frame->hd.stream_id);
    if (!s) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    s->headerBytes += namelen + valuelen + 32;
    if (s->headerBytes > c->core_->opts.maxHeaderBytes) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers are dropped
    if (!n.empty() && n[0] == ':') {
      if (n == ":method") s->req.method = v;
      else if (n == ":path") s->req.target = v;
      else if (n == ":authority") s->req.host = v;
      return 0;
    }
    if (n == "host") {
      if (s->req.host.empty()) s->req.host = v;
      return 0;
    }
    if (n == "cookie") {
      if (!s->cookies.empty()) s->cookies += "; ";
      s->cookies += v;
      return 0;
    }
    s->req.headers.add(n, v);
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    StreamState* s = c->find(frame->hd.stream_id);
    if (!s) return 0;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->bodyEnded = true;
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS)) {
          c->startHandler(c->streams_[frame->hd.stream_id]);
        } else {
          s->wake.cancel();
        }
        break;
      case NGHTTP2_DATA:
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          s->bodyEnded = true;
          s->wake.cancel();
        }
        break;
      default:
        break;
    }
    return 0;
  }

  static int onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* user) {
    auto* c = static_cast<H2Conn*>(user);
    StreamState* s = c->find(id);
    if (!s || !s->handlerRunning) {
      // Nobody will read these bytes: give the window back at once.
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    s->bodyIn.emplace_back(reinterpret_cast<const char*>(data), len);
    s->wake.cancel();
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t errorCode, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    auto s = std::move(it->second);
    c->streams_.erase(it);
    s->closed = true;
    s->deadline.cancel();
    if (errorCode != NGHTTP2_NO_ERROR || !s->outEof) {
      c->cancelStream(*s);
    } else {
      s->wake.cancel();
    }
    c->armIdle();
    return 0;
  }

  // ---- handlers

  void startHandler(std::shared_ptr<StreamState> s) {
    if (core_->closing()) goAway();
    s->handlerRunning = true;
    if (!s->cookies.empty()) s->req.headers.add("Cookie", s->cookies);
    int64_t length = -1;
    if (auto cl = s->req.headers.get("Content-Length")) {
      if (auto n = parseContentLength(*cl)) length = static_cast<int64_t>(*n);
    }
    if (s->bodyEnded && length < 0) length = 0;
    s->body = std::make_unique<BodyReader>(*s, length);
    s->req.body = s->body.get();
    // Like an HTTP/1.1 exchange: the body must arrive within the read
    // timeout and the answer within the write timeout, both counted from the
    // end of the header. A stream past either is reset and its handler
    // cancelled, so a client that stops reading or sending cannot hold it.
    auto now = Clock::now();
    if (core_->opts.readTimeout > base::Duration::zero() && !s->bodyEnded) {
      s->readBy = now + std::chrono::duration_cast<Clock::duration>(core_->opts.readTimeout);
    }
    if (core_->opts.writeTimeout > base::Duration::zero()) {
      s->writeBy = now + std::chrono::duration_cast<Clock::duration>(core_->opts.writeTimeout);
    }
    armDeadline(s);
    auto self = sharedThis();
    auto slot = s->cancel.slot();
    asio::co_spawn(stream_.get_executor(), serveStream(s),
                   asio::bind_cancellation_slot(slot, [self, s](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       serverLog("http2: stream of " + self->info_.remoteAddr + " failed: " + x.what());
                     } catch (...) {
                     }
                   }));
  }

  asio::awaitable<void> serveStream(std::shared_ptr<StreamState> s) {
    // Handlers see a cancelled client as values, not as exceptions.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto self = sharedThis();
    Writer w(s, s->req.method == "HEAD");
    auto target = parseRequestTarget(s->req.target);
    if (s->req.method.empty() || !target) {
      s->handlerRunning = false;
      if (!closed_ && !s->closed) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_PROTOCOL_ERROR);
        kick();
      }
      co_return;
    }
    s->req.path = std::move(target->path);
    s->req.rawQuery = std::move(target->rawQuery);
    std::string failure;
    try {
      co_await core_->handler->serve(w, s->req);
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) failure = "exception";
    } catch (...) {
      failure = "unknown exception";
    }
    s->handlerRunning = false;
    if (!failure.empty()) {
      serverLog("panic serving " + info_.remoteAddr + ": " + failure);
      if (!s->closed && !closed_) {
        if (!w.committed()) {
          Headers& h = w.header();
          h.clear();
          h.set("Content-Type", "text/plain; charset=utf-8");
          w.writeHeader(500);
          w.finish();
        } else {
          nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
          kick();
        }
      }
      co_return;
    }
    if (closed_ || s->closed) co_return;
    w.finish();
    // Bytes of a body the handler left unread are given back to the window.
    size_t unread = 0;
    for (const auto& piece : s->bodyIn) unread += piece.size();
    unread -= s->bodyOff;
    s->bodyIn.clear();
    s->bodyOff = 0;
    consumed(*s, unread);
    kick();
  }

  // ---- the loops

  asio::awaitable<void> run();
  asio::awaitable<void> writeLoop();
  base::Result<> initSession();

  Stream stream_;
  ConnInfo info_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<StreamState>> streams_;
  asio::steady_timer writeKick_;
  asio::steady_timer writerExit_;  // cancelled when the write loop has ended
  asio::steady_timer readTimer_;   // first-frame and idle deadlines
  asio::steady_timer writeTimer_;  // the deadline of one socket write
  uint64_t readGen_ = 0;
  uint64_t writeGen_ = 0;
  bool gotInput_ = false;
  bool writeWanted_ = true;
  bool writerDone_ = false;
  bool closed_ = false;
  bool goingAway_ = false;
  bool timedOut_ = false;
};

template <class Stream>
base::Result<> H2Conn<Stream>::initSession() {
  // The callbacks and options are the same for every connection (the
  // session copies them): built once, not per connection.
  struct Setup {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_option* opt = nullptr;
    Setup() {
      if (nghttp2_session_callbacks_new(&cbs) != 0 || nghttp2_option_new(&opt) != 0) return;
      nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Conn::onBeginHeaders);
      nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Conn::onHeader);
      nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Conn::onFrameRecv);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Conn::onDataChunk);
      nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Conn::onStreamClose);
      nghttp2_option_set_no_auto_window_update(opt, 1);
      nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
    }
  };
  static const Setup setup;
  if (!setup.cbs || !setup.opt) return base::Fail("http2: out of memory");
  int rv = nghttp2_session_server_new2(&session_, setup.cbs, this, setup.opt);
  if (rv != 0) return base::Fail(std::string("http2: ") + nghttp2_strerror(rv));
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(core_->opts.maxHeaderBytes)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, sizeof iv / sizeof iv[0]);
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  return {};
}

template <class Stream>
asio::awaitable<void> H2Conn<Stream>::writeLoop() {
  // A pooled block while there is something to send, none while idle.
  IoBuf out;
  for (;;) {
    writeWanted_ = false;
    if (!closed_) {
      while (out.size() < 64 * 1024) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          hardClose();
          break;
        }
        if (n == 0) break;
        out.append(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(n)));
      }
    }
    if (closed_) break;
    if (out.empty()) {
      out.release();
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
      if (writeWanted_) continue;
      co_await writeKick_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    bool deadline = core_->opts.writeTimeout > base::Duration::zero();
    if (deadline) {
      // A client that stops reading must not hold the connection for ever.
      writeTimer_.expires_after(std::chrono::duration_cast<Clock::duration>(core_->opts.writeTimeout));
      writeTimer_.async_wait([self = sharedThis(), gen = ++writeGen_](error_code ec) {
        if (!ec && gen == self->writeGen_) self->hardClose();
      });
    }
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out.data(), out.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (deadline) {
      ++writeGen_;
      writeTimer_.cancel();
    }
    out.clear();
    if (ec) {
      hardClose();
      break;
    }
  }
  writerDone_ = true;
  writerExit_.cancel();
  // The read loop may be waiting for input that will never matter now
  // (hardClose has already done this when the connection was closed).
  if (!closed_) {
    error_code ignored;
    sock().shutdown(tcp::socket::shutdown_both, ignored);
    sock().cancel(ignored);
  }
}

template <class Stream>
asio::awaitable<void> H2Conn<Stream>::run() {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (auto r = initSession(); !r) {
    serverLog(r.error().message());
    co_return;
  }
  if (core_->closing()) goAway();
  auto self = sharedThis();
  // The write loop runs beside the read loop on the same strand; it ends
  // when the session has nothing left to do or the connection fails.
  asio::co_spawn(stream_.get_executor(), writeLoop(), [self](std::exception_ptr) {});
  firstDeadline();
  IoBuf in;  // a pooled block, not a fresh zeroed one per connection
  auto space = in.prepare(IoBuf::kBlock, IoBuf::kBlock);
  bool protocolError = false;
  while (!closed_ && !writerDone_) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(space.data(), space.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec || closed_) break;
    gotInput_ = true;
    ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(space.data()), n);
    if (rv < 0) {
      protocolError = true;
      break;
    }
    armIdle();
    kick();
  }
  if (protocolError && !writerDone_ && !closed_) {
    // The library queued a GOAWAY naming the error: let it go out, briefly.
    for (auto& [id, s] : streams_) cancelStream(*s);
    kick();
    writerExit_.expires_after(std::chrono::seconds(1));
    co_await writerExit_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Input has ended or failed: the handlers still running lose their client.
  hardClose();
  if (!writerDone_) {
    writerExit_.expires_at(Clock::time_point::max());
    co_await writerExit_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  error_code ignored;
  sock().close(ignored);
}

}  // namespace http::detail
