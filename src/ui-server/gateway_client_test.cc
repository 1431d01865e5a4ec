#include "ui-server/gateway_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/text.h"
#include "http/client.h"
#include "http/testing.h"

namespace uiserver {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A minimal HTTP/1.1 origin on 127.0.0.1 that records what it receives and
// answers every request with the same scripted answer.
class tinyOrigin {
 public:
  struct received {
    std::string head;  // request line and headers, as sent
    std::string body;  // de-chunked
  };

  tinyOrigin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~tinyOrigin() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    // Each worker sees its connection end and returns; none may outlive
    // the object it uses.
    for (auto& t : workers_) t.join();
  }

  std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
  }
  void answer(std::string raw, std::chrono::milliseconds delay = 0ms) {
    std::lock_guard lock(mu_);
    answer_ = std::move(raw);
    delay_ = delay;
  }
  // Closes each connection right after its answer without saying so, as a
  // gateway ending idle keep-alive connections does.
  void dropAfterAnswer(bool on) { drop_ = on; }
  std::vector<received> requests() {
    std::lock_guard lock(mu_);
    return got_;
  }
  int accepted() const { return accepted_; }
  // Bytes received after the head of the request being read (body and any
  // chunk framing).
  size_t bodyBytesIn() const { return bodyIn_; }
  // Waits until `count` connections in all have ended.
  bool waitClosed(std::chrono::milliseconds limit, int count = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return closed_ >= count; });
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      accepted_++;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] { serveConn(c); });
    }
  }

  void serveConn(int c) {
    std::string in;
    char buf[65536];
    auto fill = [&]() {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
      bodyIn_ += static_cast<size_t>(n);
      return true;
    };
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return closedConn(c);
      }
      received r;
      r.head = in.substr(0, end + 2);
      in.erase(0, end + 4);
      bodyIn_ = in.size();
      std::string lower = base::toLower(r.head);
      if (auto p = lower.find("\r\ncontent-length: "); p != std::string::npos) {
        size_t len = std::stoul(lower.substr(p + 18));
        while (in.size() < len) {
          if (!fill()) return closedConn(c);
        }
        r.body = in.substr(0, len);
        in.erase(0, len);
      } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        for (;;) {
          size_t eol;
          while ((eol = in.find("\r\n")) == std::string::npos) {
            if (!fill()) return closedConn(c);
          }
          size_t len = std::stoul(in.substr(0, eol), nullptr, 16);
          while (in.size() < eol + 2 + len + 2) {
            if (!fill()) return closedConn(c);
          }
          r.body.append(in, eol + 2, len);
          in.erase(0, eol + 2 + len + 2);
          if (len == 0) break;
        }
      }
      std::string answer;
      std::chrono::milliseconds delay;
      {
        std::lock_guard lock(mu_);
        got_.push_back(std::move(r));
        answer = answer_;
        delay = delay_;
      }
      // Wait out the delay, noticing a client that hangs up meanwhile.
      pollfd pfd{c, POLLRDHUP, 0};
      if (delay > 0ms && ::poll(&pfd, 1, static_cast<int>(delay.count())) > 0) return closedConn(c);
      if (::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return closedConn(c);
      if (answer.find("\r\nConnection: close\r\n") != std::string::npos || drop_) return closedConn(c);
    }
  }

  void closedConn(int c) {
    // Closed under the lock and no longer listed, so the destructor never
    // shuts down a number the kernel has handed out again.
    std::lock_guard lock(mu_);
    std::erase(conns_, c);
    ::close(c);
    closed_++;
    cv_.notify_all();
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> drop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<size_t> bodyIn_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::vector<received> got_;
  std::string answer_ = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  std::chrono::milliseconds delay_{0};
  int closed_ = 0;
};

struct outcome {
  base::Result<gatewayResponse> res = base::Fail("not run");
};

// Runs one call on `io` until it returns (the gateway connections stay
// pooled on `io`, so the context is stopped rather than run out of work);
// once `cancelWhen` (polled) holds, terminal cancellation is emitted on the
// call's slot, as the server does when the browser goes away.
outcome call(asio::io_context& io, gatewayClient& c, gatewayRequest req, std::function<bool()> cancelWhen = nullptr) {
  asio::cancellation_signal sig;
  outcome out;
  bool finished = false;
  io.restart();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out.res = co_await c.roundTrip(req);
        finished = true;
      },
      asio::bind_cancellation_slot(sig.slot(), [&io](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        io.stop();
      }));
  asio::steady_timer timer(io);
  std::function<void()> poll = [&] {
    timer.expires_after(10ms);
    timer.async_wait([&](boost::system::error_code ec) {
      if (ec || finished) return;
      if (cancelWhen()) {
        sig.emit(asio::cancellation_type::terminal);
      } else {
        poll();
      }
    });
  };
  if (cancelWhen) poll();
  io.run_for(60s);
  // Nothing of this call may run later, when `io` serves the next one.
  timer.cancel();
  io.restart();
  io.poll();
  return out;
}

gatewayRequest request(std::string method, std::string url, http::Body* body = nullptr) {
  gatewayRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = body;
  r.headers.add("X-Requested-With", "Zelkor-Controller-UI-Server");
  r.headers.add("X-Forwarded-For", "192.0.2.1");
  r.headers.add("Authorization", "bearer tok");
  return r;
}

// The header names of a received request head, in order, lower case.
std::vector<std::string> headerNames(const std::string& head) {
  std::vector<std::string> out;
  auto lines = base::split(head, '\n');
  for (size_t i = 1; i < lines.size(); ++i) {
    auto l = lines[i];
    if (auto c = l.find(':'); c != std::string_view::npos) out.push_back(base::toLower(l.substr(0, c)));
  }
  return out;
}

// A request body that arrives piece by piece, as a browser's slow upload
// does: before handing out piece i (i == number of pieces: the end of the
// body) it waits, on the caller's executor, for `gap` and then until
// `ready(i)` holds.
class pacedBody : public http::Body {
 public:
  pacedBody(std::vector<std::string> pieces, bool knownLength, std::chrono::milliseconds gap,
            std::function<bool(size_t)> ready)
      : pieces_(std::move(pieces)), known_(knownLength), gap_(gap), ready_(std::move(ready)) {}

  asio::awaitable<base::Result<size_t>> read(std::span<char> buf) override {
    if (off_ == 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(gap_);
      co_await timer.async_wait(asio::use_awaitable);
      while (ready_ && !ready_(next_)) {
        timer.expires_after(2ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    if (next_ == pieces_.size()) co_return size_t{0};
    const std::string& p = pieces_[next_];
    size_t n = std::min(buf.size(), p.size() - off_);
    std::memcpy(buf.data(), p.data() + off_, n);
    off_ += n;
    if (off_ == p.size()) {
      next_++;
      off_ = 0;
    }
    co_return n;
  }
  int64_t contentLength() const override {
    if (!known_) return -1;
    size_t n = 0;
    for (const auto& p : pieces_) n += p.size();
    return static_cast<int64_t>(n);
  }

 private:
  std::vector<std::string> pieces_;
  bool known_;
  std::chrono::milliseconds gap_;
  std::function<bool(size_t)> ready_;
  size_t next_ = 0;
  size_t off_ = 0;
};

// Both clients: the platform's own and libcurl's.
using clientFactory = std::function<std::shared_ptr<gatewayClient>(base::Duration timeout)>;

clientFactory leanClients() {
  return [](base::Duration timeout) { return http::NewClient({.timeout = timeout, .verifyTLS = true}); };
}
clientFactory curlClients() {
  return [engine = newCurlEngine()](base::Duration timeout) { return newCurlClient(engine, timeout, true); };
}

class GatewayClientTest : public ::testing::TestWithParam<std::string> {
 protected:
  outcome call(gatewayClient& c, gatewayRequest req, std::function<bool()> cancelWhen = nullptr) {
    return uiserver::call(io_, c, std::move(req), std::move(cancelWhen));
  }
  std::shared_ptr<gatewayClient> make(base::Duration timeout) { return make_(timeout); }

  asio::io_context io_;
  clientFactory make_ = GetParam() == "curl" ? curlClients() : leanClients();
  std::shared_ptr<gatewayClient> client_ = make(30s);
  tinyOrigin origin_;
};

INSTANTIATE_TEST_SUITE_P(Clients, GatewayClientTest, ::testing::Values("lean", "curl"),
                         [](const auto& info) { return info.param; });

TEST_P(GatewayClientTest, SendsOnlyTheGivenHeadersAndReadsTheWholeAnswer) {
  std::string big(300000, 'x');
  origin_.answer("HTTP/1.1 201 Created\r\nX-Query-Count: 7\r\nSet-Cookie: a=b\r\nContent-Length: " +
                 std::to_string(big.size()) + "\r\n\r\n" + big);
  auto out = call(*client_, request("GET", origin_.url("/api/v1/x?b=2&a=%2F%zz")));
  ASSERT_TRUE(out.res) << out.res.error().message();
  EXPECT_EQ(out.res->status, 201);
  EXPECT_EQ(out.res->headers.value("X-Query-Count"), "7");
  EXPECT_EQ(out.res->body, big);

  auto got = origin_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].head.substr(0, got[0].head.find("\r\n")), "GET /api/v1/x?b=2&a=%2F%zz HTTP/1.1");
  EXPECT_EQ(headerNames(got[0].head),
            (std::vector<std::string>{"host", "x-requested-with", "x-forwarded-for", "authorization"}));
  EXPECT_NE(got[0].head.find("\r\nAuthorization: bearer tok\r\n"), std::string::npos);

  // The connection is kept and reused.
  ASSERT_TRUE(call(*client_, request("GET", origin_.url("/api/v1/y"))).res);
  EXPECT_EQ(origin_.accepted(), 1);

  // A host name goes through a resolver off the I/O threads (curl's wakes
  // the client through a descriptor it watches without owning it); a name
  // that does not resolve fails the call (a time-out where the DNS does not
  // answer).
  auto unknown = call(*make(5s), request("GET", "http://gateway.invalid/api/v1/x"));
  ASSERT_FALSE(unknown.res);
  EXPECT_EQ(unknown.res.error().message().rfind("GET \"http://gateway.invalid/api/v1/x\": ", 0), 0u)
      << unknown.res.error().message();
  // The pool still serves.
  ASSERT_TRUE(call(*client_, request("GET", origin_.url("/api/v1/z"))).res);
  EXPECT_EQ(origin_.accepted(), 1);
}

// The gateway connections belong to the I/O context the calls ran on: when
// it goes away, with a call in flight, they are closed and nothing is left
// running.
TEST_P(GatewayClientTest, ClosesConnectionsWhenTheContextEnds) {
  tinyOrigin origin;
  origin.answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 3000ms);
  auto client = make(30s);
  {
    asio::io_context io;
    gatewayRequest req = request("GET", origin.url("/api/slow"));
    bool returned = false;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> {
          co_await client->roundTrip(req);
          returned = true;
        },
        asio::detached);
    for (int i = 0; i < 500 && origin.requests().empty(); i++) io.run_for(10ms);
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_FALSE(returned);
  }
  EXPECT_TRUE(origin.waitClosed(2000ms));
  // The client still serves other contexts.
  asio::io_context again;
  origin.answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  auto out = uiserver::call(again, *client, request("GET", origin.url("/api/v1/x")));
  ASSERT_TRUE(out.res) << out.res.error().message();
  EXPECT_EQ(out.res->body, "{}");
}

TEST_P(GatewayClientTest, StreamsBodies) {
  std::string data(3 * 1000 * 1000 + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  struct Case { std::string method; std::string body; bool knownLength; std::string framing; };
  for (const auto& tc : std::vector<Case>{
           {"POST", data, true, "content-length: 3000017"},
           {"PUT", data, false, "transfer-encoding: chunked"},
           {"POST", "", true, "content-length: 0"},
           {"PATCH", "", false, "content-length: 0"},
           {"DELETE", "", true, ""},
           {"GET", "", false, ""},
       }) {
    http::testing::StringBody body(tc.body, 7000, tc.knownLength);
    auto out = call(*client_, request(tc.method, origin_.url("/api/up"), &body));
    ASSERT_TRUE(out.res) << tc.method << ": " << out.res.error().message();
    auto got = origin_.requests().back();
    EXPECT_EQ(got.body.size(), tc.body.size()) << tc.method;
    EXPECT_TRUE(got.body == tc.body) << tc.method;
    std::string lower = base::toLower(got.head);
    EXPECT_EQ(got.head.substr(0, got.head.find(' ')), tc.method);
    if (!tc.framing.empty()) {
      EXPECT_NE(lower.find(tc.framing), std::string::npos) << tc.method << "\n" << got.head;
    } else {
      EXPECT_EQ(lower.find("content-length"), std::string::npos) << got.head;
      EXPECT_EQ(lower.find("transfer-encoding"), std::string::npos) << got.head;
    }
    EXPECT_EQ(lower.find("expect:"), std::string::npos);
    EXPECT_EQ(lower.find("content-type"), std::string::npos);
  }
}

// As in the server: one I/O context run by several threads, each call on a
// strand of its own, all sharing one pool.
TEST_P(GatewayClientTest, ConcurrentCallsFromSeveralThreads) {
  origin_.answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 5ms);
  constexpr int kCalls = 24;
  std::vector<std::string> bodies;
  for (int i = 0; i < kCalls; i++) bodies.push_back(i % 2 ? std::string(100000 + i, static_cast<char>('a' + i)) : "");
  std::vector<std::unique_ptr<http::testing::StringBody>> streams;
  std::vector<gatewayRequest> reqs;
  for (int i = 0; i < kCalls; i++) {
    streams.push_back(std::make_unique<http::testing::StringBody>(bodies[i], 3000, i % 4 == 1));
    reqs.push_back(request(i % 2 ? "POST" : "GET", origin_.url("/api/c/" + std::to_string(i)), streams.back().get()));
  }
  std::atomic<int> ok{0}, left{kCalls};
  asio::io_context io(2);
  for (int i = 0; i < kCalls; i++) {
    asio::co_spawn(asio::make_strand(io), [&, i]() -> asio::awaitable<void> {
      auto res = co_await client_->roundTrip(reqs[i]);
      if (res && res->status == 200 && res->body == "{}") ok++;
      if (--left == 0) io.stop();
    }, asio::detached);
  }
  std::thread other([&] { io.run_for(30s); });
  io.run_for(30s);
  other.join();
  EXPECT_EQ(ok, kCalls);
  auto got = origin_.requests();
  ASSERT_EQ(got.size(), static_cast<size_t>(kCalls));
  for (const auto& r : got) {
    auto sp = r.head.find(' ', 4);
    int i = std::stoi(r.head.substr(r.head.find("/api/c/") + 7, sp));
    EXPECT_TRUE(r.body == bodies[i]) << "call " << i;
  }
}

// The pool's work runs on a strand of its own, not behind the strand of the
// connection that happened to call first: a call keeps going while that
// connection is busy.
TEST_P(GatewayClientTest, CallsDoNotWaitForTheFirstCallersStrand) {
  asio::io_context io(2);
  auto first = asio::make_strand(io);
  auto second = asio::make_strand(io);
  std::atomic<bool> secondDone{false}, firstOk{false}, doneWhileBusy{false};
  std::atomic<int> left{2};
  auto finish = [&] {
    if (--left == 0) io.stop();
  };
  gatewayRequest r1 = request("GET", origin_.url("/api/one"));
  gatewayRequest r2 = request("GET", origin_.url("/api/two"));
  asio::co_spawn(first, [&]() -> asio::awaitable<void> {
    firstOk = static_cast<bool>(co_await client_->roundTrip(r1));
    // Keep this strand busy until the other call is through (or give up).
    asio::post(first, [&] {
      for (int i = 0; i < 500 && !secondDone; i++) std::this_thread::sleep_for(10ms);
      doneWhileBusy = secondDone.load();
      finish();
    });
    asio::co_spawn(second, [&]() -> asio::awaitable<void> {
      auto res = co_await client_->roundTrip(r2);
      secondDone = static_cast<bool>(res);
      finish();
    }, asio::detached);
  }, asio::detached);
  std::thread other([&] { io.run_for(30s); });
  io.run_for(30s);
  other.join();
  EXPECT_TRUE(firstOk);
  EXPECT_TRUE(doneWhileBusy);
}

// A body that trickles in must reach the gateway whole, whether each piece
// arrives while curl still sends the previous one or only after curl has
// sent everything it had and paused the upload for want of data (then the
// arrival must wake the transfer up again).
TEST_P(GatewayClientTest, UploadsBodiesThatArriveInDelayedPieces) {
  // A lost wake-up ends as this time limit instead of hanging the test.
  auto client = make(5s);
  const std::vector<std::string> form = {"na", "me=x&", "cs", "rf=0123456789abcdef&", "c", "omment=hello+there"};
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool knownLength;
    std::chrono::milliseconds gap;
    bool afterPause;  // hand out the last piece (and the end) only once the
                      // gateway holds all bytes before it, and a while later
  };
  for (const auto& tc : std::vector<Case>{
           {"small form, pieces 5 ms apart", form, true, 5ms, false},
           {"small form, chunked, pieces 5 ms apart", form, false, 5ms, false},
           {"last piece after the pause", {"name=x&", "last=1"}, true, 0ms, true},
           {"chunked: last piece and the end after the pause", {"abc", "defgh", "ij"}, false, 0ms, true},
           {"one byte at a time", {"a", "b", "c", "d", "e", "f", "g", "h"}, true, 1ms, false},
       }) {
    std::string whole;
    std::vector<size_t> before;  // body bytes preceding piece i
    for (const auto& p : tc.pieces) {
      before.push_back(whole.size());
      whole += p;
    }
    before.push_back(whole.size());
    size_t last = tc.pieces.size() - 1;
    auto settledSince = std::make_shared<std::chrono::steady_clock::time_point>();
    auto ready = [&, settledSince](size_t i) {
      if (!tc.afterPause || i < last) return true;
      // The gateway has every byte before piece i: curl has sent all it
      // had and asks the read callback again, which pauses the upload.
      if (origin_.bodyBytesIn() < before[i]) return false;
      auto now = std::chrono::steady_clock::now();
      if (*settledSince == std::chrono::steady_clock::time_point{}) *settledSince = now;
      if (now - *settledSince < 50ms) return false;
      *settledSince = {};
      return true;
    };
    pacedBody body(tc.pieces, tc.knownLength, tc.gap, ready);
    auto out = call(*client, request("POST", origin_.url("/api/form"), &body));
    ASSERT_TRUE(out.res) << tc.name << ": " << out.res.error().message();
    EXPECT_EQ(out.res->status, 200) << tc.name;
    auto got = origin_.requests().back();
    EXPECT_EQ(got.body, whole) << tc.name;
    std::string lower = base::toLower(got.head);
    EXPECT_NE(lower.find(tc.knownLength ? "content-length: " + std::to_string(whole.size()) : "transfer-encoding: chunked"),
              std::string::npos)
        << tc.name << "\n" << got.head;
  }
}

TEST_P(GatewayClientTest, Failures) {
  origin_.answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 1500ms);
  auto slow = call(*make(300ms), request("GET", origin_.url("/api/slow")));
  ASSERT_FALSE(slow.res);
  EXPECT_TRUE(slow.res.error().is(base::ErrorKind::Timeout)) << slow.res.error().message();
  EXPECT_EQ(slow.res.error().message().rfind("GET \"" + origin_.url("/api/slow") + "\": ", 0), 0u);

  // The header arrived, the body did not: the answer carries the failure.
  tinyOrigin cut;
  cut.answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"a\"");
  auto partial = call(*client_, request("GET", cut.url("/api/cut")));
  ASSERT_TRUE(partial.res) << partial.res.error().message();
  EXPECT_EQ(partial.res->status, 200);
  ASSERT_TRUE(partial.res->bodyError);
  EXPECT_EQ(partial.res->bodyError->message().rfind("GET \"" + cut.url("/api/cut") + "\": ", 0), 0u);

  // Nothing listens on port 1 of the loopback.
  auto refused = call(*client_, request("GET", "http://127.0.0.1:1/api/x"));
  ASSERT_FALSE(refused.res);
  EXPECT_FALSE(refused.res.error().is(base::ErrorKind::Timeout));

  // The browser goes away while the gateway is thinking: the call ends at
  // once and the gateway connection is dropped.
  tinyOrigin other;
  other.answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 1500ms);
  auto gone = call(*client_, request("GET", other.url("/api/slow")), [&] { return !other.requests().empty(); });
  ASSERT_FALSE(gone.res);
  EXPECT_TRUE(gone.res.error().is(base::ErrorKind::Canceled)) << gone.res.error().message();
  EXPECT_TRUE(other.waitClosed(1400ms));
}

// The shapes an answer may take on the wire.
TEST_P(GatewayClientTest, ReadsEveryAnswerFraming) {
  struct Case {
    const char* name;
    std::string method;
    std::string raw;
    int status;
    std::string body;
  };
  for (const auto& tc : std::vector<Case>{
           {"interim 100 Continue first", "GET",
            "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 200, "{}"},
           {"chunked", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\n3\r\n\":1\r\n1\r\n}\r\n0\r\n\r\n",
            200, "{\"a\":1}"},
           {"ended by close", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"b\":2}", 200, "{\"b\":2}"},
           {"HEAD with a length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", 200, ""},
           {"204 without a length", "DELETE", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
           {"HTTP/1.0 answer", "GET", "HTTP/1.0 404 Not Found\r\nContent-Length: 2\r\n\r\n[]", 404, "[]"},
       }) {
    origin_.answer(tc.raw);
    auto out = call(*client_, request(tc.method, origin_.url("/api/shape")));
    ASSERT_TRUE(out.res) << tc.name << ": " << out.res.error().message();
    EXPECT_EQ(out.res->status, tc.status) << tc.name;
    EXPECT_EQ(out.res->body, tc.body) << tc.name;
    EXPECT_FALSE(out.res->bodyError) << tc.name;
    EXPECT_FALSE(out.res->headers.has("X-Interim")) << tc.name;
  }
  // After every one of them the next call still gets its own answer.
  origin_.answer("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlast");
  auto out = call(*client_, request("GET", origin_.url("/api/last")));
  ASSERT_TRUE(out.res) << out.res.error().message();
  EXPECT_EQ(out.res->body, "last");

  origin_.answer("garbage\r\n\r\n");
  auto bad = call(*client_, request("GET", origin_.url("/api/bad")));
  ASSERT_FALSE(bad.res);
  EXPECT_EQ(bad.res.error().message().rfind("GET \"" + origin_.url("/api/bad") + "\": ", 0), 0u);
}

// A gateway that ends idle keep-alive connections on its own: a pooled
// connection found closed costs the call nothing, whether the call can be
// repeated (GET without a body) or not (a POST with one).
TEST_P(GatewayClientTest, PooledConnectionsClosedByTheGateway) {
  origin_.dropAfterAnswer(true);
  http::testing::StringBody post("{\"x\":1}", 100, true);
  std::vector<gatewayRequest> calls = {request("GET", origin_.url("/api/1")), request("GET", origin_.url("/api/2")),
                                       request("POST", origin_.url("/api/3"), &post), request("GET", origin_.url("/api/4"))};
  int closed = 0;
  for (auto& req : calls) {
    auto out = call(*client_, req);
    ASSERT_TRUE(out.res) << req.url << ": " << out.res.error().message();
    EXPECT_EQ(out.res->status, 200);
    // The gateway's close has happened before the next call starts.
    ASSERT_TRUE(origin_.waitClosed(2000ms, ++closed));
  }
  auto got = origin_.requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].body, "{\"x\":1}");
  EXPECT_EQ(origin_.accepted(), 4);
}

// The platform client refuses what would change the request's framing
// rather than send it.
TEST(LeanGatewayClientTest, RefusesWhatWouldSplitTheRequest) {
  tinyOrigin origin;
  asio::io_context io;
  auto client = http::NewClient({.timeout = 5s});
  struct Case {
    const char* name;
    std::function<void(gatewayRequest&)> spoil;
  };
  for (const auto& tc : std::vector<Case>{
           {"CR LF in a header value", [](gatewayRequest& r) { r.headers.add("X-Bad", "a\r\nInjected: 1"); }},
           {"space in a header name", [](gatewayRequest& r) { r.headers.add("X Bad", "v"); }},
           {"space in the target", [&](gatewayRequest& r) { r.url = origin.url("/api/a b"); }},
           {"method with a space", [](gatewayRequest& r) { r.method = "GET /x"; }},
           {"scheme", [](gatewayRequest& r) { r.url = "ftp://127.0.0.1/api"; }},
           {"user information", [](gatewayRequest& r) { r.url = "http://u:p@127.0.0.1:1/api"; }},
           {"port", [](gatewayRequest& r) { r.url = "http://127.0.0.1:99999/api"; }},
       }) {
    gatewayRequest req = request("GET", origin.url("/api/x"));
    tc.spoil(req);
    auto out = uiserver::call(io, *client, req);
    ASSERT_FALSE(out.res) << tc.name;
    EXPECT_TRUE(out.res.error().is(base::ErrorKind::Invalid)) << tc.name << ": " << out.res.error().message();
  }
  EXPECT_TRUE(origin.requests().empty());
}

}  // namespace
}  // namespace uiserver
