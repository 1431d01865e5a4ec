#pragma once
// Internals shared by the listener and every connection kind (HTTP/1.1 over
// plain TCP now; over TLS and HTTP/2 later): the server state connections
// share, the registry that graceful shutdown walks, pooled I/O buffers, the
// listener's own error output, and the per-stream hooks a connection needs.
// Not for handlers: they see only http.h.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "http/http.h"
#include "http/server.h"

namespace http::detail {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

class ConnBase;

// The state of one listener that its connections share. Connections hold it
// by shared_ptr, so it outlives the Server object while any of them runs.
class ServerCore {
 public:
  ServerCore(ServerOptions opts, std::shared_ptr<Handler> handler)
      : opts(std::move(opts)), handler(std::move(handler)) {}

  const ServerOptions opts;
  const std::shared_ptr<Handler> handler;

  // True once graceful shutdown has begun: connections finish the request
  // in progress, answer it with "Connection: close" and end.
  bool closing() const { return closing_.load(std::memory_order_acquire); }

  void add(ConnBase* c);
  void remove(ConnBase* c);
  size_t connections() const;

  // Marks the server closing and asks every connection to close if it is
  // between requests.
  void beginShutdown();
  // Closes every connection now and cancels the handlers still running.
  void closeAll();
  // `fn` runs (on some thread) when the last connection has ended; it is
  // dropped after its one call or when replaced.
  void onDrained(std::function<void()> fn);

 private:
  template <class F>
  void forEach(F f);

  mutable std::mutex mu_;
  ConnBase* head_ = nullptr;
  size_t count_ = 0;
  std::atomic<bool> closing_{false};
  std::function<void()> drained_;
};

// A connection as the registry sees it. Derived classes run on a strand (or
// on the single thread of an io_context made for one thread);
// the registry posts closeIfIdle/forceClose to executor().
class ConnBase : public std::enable_shared_from_this<ConnBase> {
 public:
  explicit ConnBase(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}
  virtual ~ConnBase();
  ConnBase(const ConnBase&) = delete;
  ConnBase& operator=(const ConnBase&) = delete;

  // Graceful shutdown: close now if no request is in progress.
  virtual void closeIfIdle() = 0;
  // The shutdown deadline passed: close now and cancel a running handler.
  virtual void forceClose() = 0;
  virtual asio::any_io_executor executor() const = 0;

 protected:
  // Enters the registry; call once, before the connection starts.
  void enroll();
  std::shared_ptr<ServerCore> core_;

 private:
  friend class ServerCore;
  ConnBase* prev_ = nullptr;
  ConnBase* next_ = nullptr;
  bool enrolled_ = false;
};

// What a listener does with each accepted socket (plain HTTP/1.1; TLS with
// ALPN dispatch), given the peer's address as accept returned it. The
// socket's executor is a fresh strand, or the io_context's own executor when
// the io_context was made for one thread (concurrency hint 1): there,
// handlers already run one at a time.
using ConnStarter = std::function<void(std::shared_ptr<ServerCore>, tcp::socket, const tcp::endpoint& peer)>;

// A listener serving each accepted connection through `starter`.
std::unique_ptr<Server> newListener(asio::any_io_executor ex, ServerOptions opts, std::shared_ptr<Handler> handler,
                                    ConnStarter starter);

// The listener's own diagnostics about connections (accept failures, a
// handler that threw): one line to standard error, "2006/01/02 15:04:05
// http: <text>", at most a burst of 20 lines and then 10 a second; lines over
// that budget are counted and the count is reported with the next line.
void serverLog(std::string_view text);

// "ip:port", or "[ipv6]:port".
std::string formatEndpoint(const tcp::endpoint& ep);

// A read or write buffer. Blocks of kBlock bytes come from and go back to a
// small per-thread pool, so a connection holds no buffer while it waits for
// its next request and the request path seldom calls malloc.
class IoBuf {
 public:
  static constexpr size_t kBlock = 16 * 1024;

  IoBuf() = default;
  ~IoBuf() { release(); }
  IoBuf(const IoBuf&) = delete;
  IoBuf& operator=(const IoBuf&) = delete;

  char* data() { return buf_ + begin_; }
  size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  std::string_view view() const { return {buf_ + begin_, end_ - begin_}; }
  void consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  void clear() { begin_ = end_ = 0; }
  // Gives an empty buffer exactly `n` bytes of room (not from the pool):
  // the small buffer a connection waits for its next request with.
  void reserveExact(size_t n);
  // Writable space of at least `min` bytes when the total capacity may grow
  // to `maxCap`; less (possibly none) when it may not.
  std::span<char> prepare(size_t min, size_t maxCap);
  void commit(size_t n) { end_ += n; }
  void append(std::string_view s);
  // Returns the memory (to the pool when it is a standard block).
  void release();

 private:
  char* buf_ = nullptr;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Stream hooks. A connection template calls these unqualified so that each
// stream type (plain TCP here, TLS later) brings its own overloads.

// The TCP socket under a stream.
inline tcp::socket& rawSocket(tcp::socket& s) { return s; }

// Writes as much of `bufs` as the socket takes now without waiting; sets ec
// on a failure other than "would block". Saves the round through the event
// loop that an asynchronous write costs when the socket has room, as it
// almost always has for a response.
size_t writeNow(tcp::socket& s, std::span<const asio::const_buffer> bufs, error_code& ec);

// Sends `len` bytes of `fd` from `offset` with sendfile(2), waiting for the
// socket to drain between rounds. A file that ends early is an error
// (unexpected EOF).
asio::awaitable<error_code> sendFileOn(tcp::socket& s, int fd, uint64_t offset, uint64_t len);

}  // namespace http::detail
