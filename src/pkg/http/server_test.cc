// The HTTP/1.1 listener over real loopback sockets: a blocking client in the
// test thread talks to a server running on its own io_context threads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/text.h"
#include "http/server.h"

namespace http {
namespace {

using namespace std::chrono_literals;
// Each test starts a server on a free loopback port through Running, which owns an io_context run
// by two threads, serves from construction and shuts down gracefully on destruction. The test
// thread writes raw request text through Client, a blocking socket with its own read buffer and a
// small response parser. It then checks statuses, headers, bodies and whether and when the server
// closes. Handlers are lambdas wrapped by fn; most report what they saw through the response or
// through a promise.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A handler from a lambda.
template <class F>
class FnHandler : public Handler {
 public:
  explicit FnHandler(F f) : f_(std::move(f)) {}
  // Each request awaits a call of the stored lambda, which must therefore return an awaitable.
  asio::awaitable<void> serve(ResponseWriter& w, Request& r) override { co_await f_(w, r); }

 private:
  F f_;
};
template <class F>
std::shared_ptr<Handler> fn(F f) {
  return std::make_shared<FnHandler<F>>(std::move(f));
}

// Waits on the calling coroutine's executor; cancelled becomes true only when the wait ended with
// operation_aborted, which is how tests see the server cancel a handler.
asio::awaitable<void> sleepFor(std::chrono::milliseconds d, bool* cancelled = nullptr) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  auto [ec] = co_await t.async_wait(kAwait);
  if (cancelled) *cancelled = ec == asio::error::operation_aborted;
}

// The server under test on two threads.
class Running {
 public:
  Running(std::shared_ptr<Handler> h, ServerOptions o = {}) {
    // Port 0 on loopback, so each Running gets a free port; whatever address the caller set is
    // overwritten.
    o.address = "127.0.0.1:0";
    server_ = newPlainServer(io_.get_executor(), o, std::move(h));
    auto r = server_->listen();
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    // serve() is spawned before the threads start; its result lands in served_, which shutdown
    // reads.
    asio::co_spawn(io_, server_->serve(), [this](std::exception_ptr, base::Result<> r) { served_.set_value(r); });
    // Two threads on a default io_context, so connections run on strands rather than straight on
    // the context.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Running() {
    // Shut down first, so serve() and the connections finish while the threads still run the
    // context; only then stop and join.
    if (!stopped_) shutdown(2s);
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return server_->port(); }

  // Graceful shutdown; returns its result and the serve() result.
  std::pair<base::Result<>, base::Result<>> shutdown(base::Duration limit) {
    stopped_ = true;
    std::promise<base::Result<>> done;
    // done lives on this frame until get() returns, which happens only after the completion
    // handler set it. served_'s future can be taken once, so a Running allows one blocking
    // shutdown.
    asio::co_spawn(io_, server_->shutdown(limit), [&](std::exception_ptr, base::Result<> r) { done.set_value(r); });
    auto r = done.get_future().get();
    return {r, served_.get_future().get()};
  }
  std::future<base::Result<>> shutdownAsync(base::Duration limit) {
    stopped_ = true;
    // The promise is shared with the completion handler because this returns before it runs;
    // served_ is not awaited here.
    auto p = std::make_shared<std::promise<base::Result<>>>();
    asio::co_spawn(io_, server_->shutdown(limit), [p](std::exception_ptr, base::Result<> r) { p->set_value(r); });
    return p->get_future();
  }

 private:
  asio::io_context io_;
  std::unique_ptr<Server> server_;
  std::vector<std::thread> threads_;
  std::promise<base::Result<>> served_;
  bool stopped_ = false;
};

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // Set when the body arrived with chunked transfer coding.
  bool chunked = false;
};

// A blocking client with a receive timeout.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(); }
  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Half-close: the server reads end of stream while the client can still read the response.
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  void send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      // An error ends the send silently; the test then sees a missing or failed response.
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads more bytes into buf_; false on EOF, error or timeout.
  bool fill(std::chrono::milliseconds timeout = 5000ms) {
    pollfd p{fd_, POLLIN, 0};
    // Waits up to timeout for data, then appends one recv of up to 64 KiB.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  // True when the server closed the connection (EOF or reset) within the timeout.
  bool closedByPeer(std::chrono::milliseconds timeout = 5000ms) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // Keeps reading and buffering until recv reports end of stream or an error, so a response
      // still arriving before the close does not count against it; false only when time runs out
      // with the socket still open.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return true;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  std::string line() {
    for (;;) {
      auto pos = buf_.find("\r\n");
      if (pos != std::string::npos) {
        std::string l = buf_.substr(0, pos);
        buf_.erase(0, pos + 2);
        return l;
      }
      // A line split across segments is completed by further reads; running out of data yields
      // "<eof>", which also ends header parsing.
      if (!fill()) return "<eof>";
    }
  }

  // Returns fewer than n bytes if the connection ends first.
  std::string take(size_t n) {
    while (buf_.size() < n) {
      if (!fill()) break;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, std::min(n, buf_.size()));
    return out;
  }

  // Reads one response; `head` for a response to HEAD.
  Response read(bool head = false) {
    Response r;
    std::string status = line();
    // The status is the three characters after "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404;
    // a line shorter than 12 characters leaves status 0.
    if (status.size() < 12) return r;
    r.status = std::stoi(status.substr(9, 3));
    for (std::string l = line(); !l.empty() && l != "<eof>"; l = line()) {
      auto colon = l.find(':');
      // Names lower-cased, values trimmed; a repeated header keeps its last value.
      r.headers[base::toLower(l.substr(0, colon))] = std::string(base::trimSpace(l.substr(colon + 1)));
    }
    // These responses carry no body even with a Content-Length; reading one would swallow the next
    // response.
    if (head || r.status == 304 || r.status == 204 || r.status / 100 == 1) return r;
    if (r.headers.count("content-length")) {
      r.body = take(std::stoul(r.headers["content-length"]));
    } else if (r.headers["transfer-encoding"] == "chunked") {
      r.chunked = true;
      for (;;) {
        // A hex size, e.g. "1a" is 26; stoul stops at a ';' extension. After the zero chunk one
        // more line is read, the blank line that ends the message.
        size_t n = std::stoul(line(), nullptr, 16);
        if (n == 0) {
          line();
          break;
        }
        r.body += take(n);
        line();
      }
    } else {
      // Neither length nor chunking: the body runs until the server closes, or until fill times
      // out.
      while (fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  std::string& pending() { return buf_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// Returns the whole body, or "error: " and the message once a read fails, so handlers can put the
// failure into their response.
asio::awaitable<std::string> readAll(Request& r) {
  std::string out;
  char buf[7];  // small on purpose: many reads, chunk boundaries inside
  for (;;) {
    auto n = co_await r.body->read(buf);
    if (!n) co_return "error: " + n.error().message();
    if (*n == 0) co_return out;
    out.append(buf, *n);
  }
}

// Echoes method, path, query and body.
std::shared_ptr<Handler> echo() {
  // The response body is the method, a space and the request body; the X- headers show the parsed
  // path, query, host and body length (-1 when chunked).
  return fn([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    std::string body = co_await readAll(r);
    w.header().set("Content-Type", "text/plain");
    w.header().set("X-Path", r.path);
    w.header().set("X-Query", r.rawQuery);
    w.header().set("X-Host", r.host);
    w.header().set("X-Length", std::to_string(r.body->contentLength()));
    co_await w.write(r.method + " " + body);
  });
}

TEST(Server, KeepAliveAndPipelinedRequestsAnsweredInOrder) {
  Running s(echo());
  Client c(s.port());
  // Three requests in one segment, the second with a body, the third with an
  // escaped path: the answers come back in order on the same connection.
  c.send(
      "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
      "GET /c%20d HTTP/1.1\r\nHost: h\r\n\r\n");
  // All three responses come from one socket, so order and framing are checked together.
  Response r1 = c.read(), r2 = c.read(), r3 = c.read();
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body, "GET ");
  EXPECT_EQ(r1.headers["x-path"], "/a");
  EXPECT_EQ(r1.headers["x-query"], "x=1");
  // The empty GET body leaves "GET ", four bytes, sent with a length.
  EXPECT_EQ(r1.headers["content-length"], "4");
  EXPECT_FALSE(r1.headers["date"].empty());
  EXPECT_EQ(r2.body, "POST hello");
  EXPECT_EQ(r2.headers["x-length"], "5");
  // The path is percent-decoded: %20 becomes a space.
  EXPECT_EQ(r3.headers["x-path"], "/c d");
  // Still open for more.
  c.send("GET /d HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.read().headers["x-path"], "/d");
}

TEST(Server, ChunkedRequestBodyIsStreamedToTheHandler) {
  Running s(echo());
  Client c(s.port());
  c.send("PUT /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  // The body arrives in two parts 50 ms apart, so the handler's reads must wait for more data.
  std::this_thread::sleep_for(50ms);
  // A chunk extension, a one-byte chunk holding a space, then a trailer; neither extension nor
  // trailer shows in the body.
  c.send("1;ext=1\r\n \r\n6\r\nworld!\r\n0\r\nTrailer: x\r\n\r\n");
  Response r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "PUT hello world!");
  EXPECT_EQ(r.headers["x-length"], "-1");
  // A broken chunk size makes Body::read fail; the connection is not reused.
  c.send("PUT /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  r = c.read();
  // Still 200: the handler answers normally, carrying the read error in its body.
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(base::startsWith(r.body, "PUT error: http: invalid request body")) << r.body;
  EXPECT_EQ(r.headers["connection"], "close");
}

TEST(Server, ExpectContinueIsSentOnFirstBodyRead) {
  std::atomic<bool> readBody{true};
  auto h = fn([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (!readBody) {
      w.writeHeader(403);
      co_return;
    }
    co_await sleepFor(100ms);  // nothing is sent before the handler reads
    co_await w.write(co_await readAll(r));
  });
  Running s(h);
  {
    Client c(s.port());
    c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    // fill returning false within 50 ms means nothing was sent before the handler's first read.
    EXPECT_FALSE(c.fill(50ms));  // no 100 yet: the handler has not read
    EXPECT_EQ(c.line(), "HTTP/1.1 100 Continue");
    EXPECT_EQ(c.line(), "");
    c.send("abc");
    Response r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "abc");
    // No Connection header: the connection stays usable.
    EXPECT_EQ(r.headers.count("connection"), 0u);
  }
  {
    // A handler that answers without reading: no 100, and the connection
    // closes because the body may never come.
    readBody = false;
    Client c(s.port());
    c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    Response r = c.read();
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.headers["connection"], "close");
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST(Server, HeadGetsHeadersWithoutBody) {
  Running s(fn([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.header().set("Content-Type", "text/plain");
    co_await w.write("twelve bytes");
  }));
  Client c(s.port());
  // Both requests in one send; the HEAD response must be read with head set, or the GET response
  // would be taken as its body.
  c.send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n");
  Response h = c.read(true);
  EXPECT_EQ(h.status, 200);
  // The length of "twelve bytes" is declared though no body follows.
  EXPECT_EQ(h.headers["content-length"], "12");
  // The next response starts right after the HEAD response's header.
  Response g = c.read();
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "twelve bytes");
}

TEST(Server, LargeOrFlushedBodiesAreChunkedAndDeclaredLengthsKept) {
  Running s(fn([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.path == "/flush") {
      co_await w.write("part1");
      co_await w.flush();
      co_await w.write("part2");
    } else if (r.path == "/big") {
      // 100000 bytes exceed the 16 KiB that fit one write, so the response is chunked.
      co_await w.write(std::string(100000, 'x'));
    } else if (r.path == "/declared") {
      w.header().set("Content-Length", "6");
      co_await w.write("abc");
      co_await w.flush();
      co_await w.write("def");
      // A byte beyond the declared six is refused.
      auto extra = co_await w.write("g");
      EXPECT_FALSE(extra);
    } else if (r.path == "/short") {
      w.header().set("Content-Length", "10");
      co_await w.write("abc");
    }
  }));
  Client c(s.port());
  c.send("GET /flush HTTP/1.1\r\nHost: h\r\n\r\n");
  Response r = c.read();
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.body, "part1part2");
  c.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  r = c.read();
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.body.size(), 100000u);
  c.send("GET /declared HTTP/1.1\r\nHost: h\r\n\r\n");
  r = c.read();
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.body, "abcdef");
  // A body shorter than its declared length: the client can only learn that
  // by the connection closing.
  c.send("GET /short HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.line(), "HTTP/1.1 200 OK");
  // Only the status line is read; closedByPeer buffers the rest of the short response until the
  // close.
  EXPECT_TRUE(c.closedByPeer());
}

TEST(Server, Http10GetsKeepAliveOnlyWhenAsked) {
  Running s(fn([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    co_await w.write("x");
    co_await w.flush();
    co_await w.write("y");
  }));
  {
    Client c(s.port());
    // HTTP/1.0 without keep-alive: the flush forces an early write, and with no chunking in 1.0
    // the body ends only at the close.
    c.send("GET / HTTP/1.0\r\n\r\n");
    Response r = c.read();
    EXPECT_EQ(r.body, "xy");  // delimited by the close
    EXPECT_EQ(r.headers["connection"], "close");
  }
}

struct BadRequestCase {
  const char* name;
  std::string request;
  int status;
};

TEST(Server, MalformedRequestsGetAnErrorAndTheConnectionCloses) {
  const BadRequestCase cases[] = {
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nHost: h\r\nNo colon here\r\n\r\n", 400},
      {"two content lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"chunked and length", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       400},
      {"unknown transfer coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"HTTP/2 in a request line", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\n\r\n", 417},
  };
  Running s(echo());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case uses its own connection, since the server closes it after the error.
    Client c(s.port());
    c.send(tc.request);
    Response r = c.read();
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.headers["connection"], "close");
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST(Server, HeaderBlockLimit) {
  ServerOptions o;
  // With a 4096-byte limit, a 5000-byte header value is refused with 431 and a 3000-byte one
  // passes.
  o.maxHeaderBytes = 4096;
  Running s(echo(), o);
  {
    Client c(s.port());
    c.send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n");
    Response r = c.read();
    EXPECT_EQ(r.status, 431);
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    Client c(s.port());
    c.send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(3000, 'a') + "\r\n\r\n");
    EXPECT_EQ(c.read().status, 200);
  }
}

TEST(Server, DefaultHeaderLimitIsOneMebibyte) {
  Running s(echo());
  Client c(s.port());
  std::string big;
  // Each line is about 9008 bytes ("X-Hn: ", 9000 values, CRLF), so 100 lines come to 900890
  // bytes, under 1 MiB (1048576), and twice that is over.
  for (int i = 0; i < 100; ++i) big += "X-H" + std::to_string(i) + ": " + std::string(9000, 'v') + "\r\n";
  c.send("GET / HTTP/1.1\r\nHost: h\r\n" + big + "\r\n");  // ~900 KB: accepted
  EXPECT_EQ(c.read().status, 200);
  // Sent on the same connection after the accepted request.
  c.send("GET / HTTP/1.1\r\nHost: h\r\n" + big + big + "\r\n");  // ~1.8 MB: refused
  EXPECT_EQ(c.read().status, 431);
}

TEST(Server, ReadHeaderAndIdleTimeoutsCloseTheConnection) {
  ServerOptions o;
  // The header limit is shorter than the idle limit, so which one applied shows in how long the
  // wait lasts.
  o.readHeaderTimeout = 200ms;
  o.idleTimeout = 300ms;
  Running s(echo(), o);
  {
    // A header that never ends.
    Client c(s.port());
    c.send("GET / HTTP/1.1\r\nHost: h\r\n");
    EXPECT_TRUE(c.closedByPeer(3000ms));
    // Nothing was received before the close: a header timeout gets no error response.
    EXPECT_TRUE(c.pending().empty());
  }
  {
    // An idle keep-alive connection after one request.
    Client c(s.port());
    c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.read().status, 200);
    // Timed from the end of the response, where the idle wait starts.
    auto t = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.closedByPeer(3000ms));
    // The idle limit, not the (shorter) header limit, applied.
    EXPECT_GE(std::chrono::steady_clock::now() - t, 250ms);
  }
}

TEST(Server, ReadTimeoutCoversTheBody) {
  ServerOptions o;
  o.readTimeout = 300ms;
  Running s(fn([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
              std::string body = co_await readAll(r);
              if (base::startsWith(body, "error: ")) w.writeHeader(408);
              co_await w.write(body);
            }),
            o);
  Client c(s.port());
  // Ten bytes declared, three sent: the handler's read waits until the 300 ms read timeout,
  // counted from the request's first byte, passes.
  c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  // The handler's read fails with a timeout, its answer still goes out, and
  // the connection is closed after it.
  Response r = c.read();
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.body, "error: read: i/o timeout");
  EXPECT_EQ(r.headers["connection"], "close");
  EXPECT_TRUE(c.closedByPeer(3000ms));
}

TEST(Server, WriteTimeoutEndsASlowResponse) {
  ServerOptions o;
  o.writeTimeout = 200ms;
  std::promise<base::Result<>> second;
  bool set = false;
  Running s(fn([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    co_await w.write("first");
    co_await w.flush();
    // 400 ms asleep outlasts the 200 ms write timeout, so the connection is closed and the later
    // writes and flushes fail.
    co_await sleepFor(400ms);
    auto r = co_await w.write("second");
    co_await w.flush();
    if (!set) {
      set = true;
      second.set_value(co_await w.flush());
    }
  }),
            o);
  Client c(s.port());
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // Blocks until the handler reports the result of its last flush.
  auto r = second.get_future().get();
  EXPECT_FALSE(r);
  EXPECT_TRUE(c.closedByPeer());
}

TEST(Server, ClientThatLeavesCancelsItsHandler) {
  std::promise<std::pair<bool, bool>> seen;  // cancelled, gone
  Running s(fn([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    bool cancelled = false;
    co_await sleepFor(5000ms, &cancelled);
    seen.set_value({cancelled, r.clientGone()});
    co_await w.write("late");
  }));
  Client c(s.port());
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // Gives the handler time to start before the client closes both directions.
  std::this_thread::sleep_for(100ms);
  c.close();
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  auto [cancelled, gone] = f.get();
  // The sleeping handler was woken by cancellation, not by its 5 s timer, and clientGone was
  // already true.
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(gone);
}

TEST(Server, PipelinedRequestDoesNotLookLikeAClientLeaving) {
  Running s(fn([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    bool cancelled = false;
    // The second request arrives during this sleep and must not count as the client leaving.
    co_await sleepFor(150ms, &cancelled);
    co_await w.write(cancelled ? "cancelled" : "ok");
  }));
  {
    Client c(s.port());
    c.send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\n");
    std::this_thread::sleep_for(50ms);
    c.send("GET /2 HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.read().body, "ok");
    EXPECT_EQ(c.read().body, "ok");
  }
  {
    // A half-close reads as the client leaving (a browser closing a tab looks
    // the same), but whatever the handler still answers is sent.
    Client c(s.port());
    c.send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\n");
    c.shutdownWrite();
    Response r = c.read();
    // The handler was cancelled, yet its late answer still went out, marked to close.
    EXPECT_EQ(r.body, "cancelled");
    EXPECT_EQ(r.headers["connection"], "close");
  }
}

TEST(Server, HandlerExceptionGives500AndClose) {
  Running s(fn([](ResponseWriter&, Request&) -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    // Makes the lambda a coroutine, so the exception is thrown inside the handler call.
    co_return;
  }));
  Client c(s.port());
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.read().status, 500);
  EXPECT_TRUE(c.closedByPeer());
}

TEST(Server, GracefulShutdownLetsActiveRequestsFinish) {
  // Counts handlers entered, so the test knows the second request is in progress before shutting
  // down.
  std::atomic<int> started{0};
  Running s(fn([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    started++;
    co_await sleepFor(300ms);
    co_await w.write("done");
  }));
  Client idle(s.port());
  idle.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // After its response this connection is idle, the kind shutdown closes at once.
  EXPECT_EQ(idle.read().body, "done");
  Client busy(s.port());
  busy.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  while (started < 2) std::this_thread::sleep_for(5ms);
  auto t = std::chrono::steady_clock::now();
  auto result = s.shutdownAsync(5s);
  // The idle connection is closed at once; the active one gets its answer
  // with "Connection: close" and is closed after it.
  EXPECT_TRUE(idle.closedByPeer(1000ms));
  Response r = busy.read();
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.headers["connection"], "close");
  EXPECT_TRUE(busy.closedByPeer());
  auto res = result.get();
  EXPECT_TRUE(res) << (res ? "" : res.error().message());
  // Shutdown finished well before its 5 s limit: it waited for the busy handler, not the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - t, 3s);
  // No new connections.
  Client late(s.port());
  late.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(late.closedByPeer(1000ms));
}

TEST(Server, ShutdownDeadlineClosesTheRest) {
  std::promise<bool> cancelledSeen;
  Running s(fn([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    bool cancelled = false;
    // The handler would sleep 10 s, far past the 200 ms deadline.
    co_await sleepFor(10000ms, &cancelled);
    cancelledSeen.set_value(cancelled);
  }));
  Client busy(s.port());
  busy.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  auto [shut, served] = s.shutdown(200ms);
  // shutdown reports Timeout, while serve ended with Closed when the acceptor closed.
  ASSERT_FALSE(shut);
  EXPECT_TRUE(shut.error().is(base::ErrorKind::Timeout));
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().is(base::ErrorKind::Closed));
  EXPECT_EQ(served.error().message(), "http: Server closed");
  EXPECT_TRUE(busy.closedByPeer());
  auto f = cancelledSeen.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  // The handler was cancelled by the forced close rather than finishing its sleep.
  EXPECT_TRUE(f.get());
}

TEST(Server, ListenErrorsNameTheAddress) {
  asio::io_context io;
  ServerOptions o;
  // listen binds synchronously, so io is never run.
  o.address = "127.0.0.1:0";
  auto a = newPlainServer(io.get_executor(), o, echo());
  ASSERT_TRUE(a->listen());
  // The second server asks for the port the first holds.
  o.address = "127.0.0.1:" + std::to_string(a->port());
  auto b = newPlainServer(io.get_executor(), o, echo());
  auto r = b->listen();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "listen tcp " + o.address + ": bind: address already in use");
  // No colon, so the address is refused before any socket is opened.
  o.address = "nonsense";
  EXPECT_FALSE(newPlainServer(io.get_executor(), o, echo())->listen());
}

}  // namespace
}  // namespace http
