// The listener: binding, the accept loop, the connection registry and
// graceful shutdown. Connection kinds plug in through ConnStarter.
#include <netdb.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/duration.h"
#include "base/text.h"
#include "http/conn.h"

namespace http::detail {

namespace {

// Runs the accepting side of an HTTP server and the bookkeeping its connections share. Listener
// parses the "host:port" address, binds (a dual-stack wildcard when the host is empty) and runs an
// accept loop on its own strand. That loop hands each socket, its peer and the shared ServerCore
// to the ConnStarter. Connections enroll in ServerCore's mutex-guarded intrusive list and leave it
// from their destructors. Shutdown closes the acceptor, asks each connection to close if idle,
// waits until the list empties or the deadline passes, then force-closes the rest. IoBuf's
// per-thread block pool, a non-blocking gather write and a rate-limited standard-error log sit
// alongside.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Lowers only an ASCII capital in first position, so "Address already in use" becomes "address
// already in use"; an empty string or any other first character comes back unchanged.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The strerror text in that form, e.g. "address already in use" for EADDRINUSE, the wording listen
// errors end with.
std::string errnoText(int err) { return lowerFirst(std::strerror(err)); }

struct BlockPool {
  std::vector<char*> free;
  ~BlockPool() {
    for (char* b : free) std::free(b);
  }
};
// One pool per thread, so takeBlock and giveBlock need no lock; a block released on a thread other
// than the one that took it simply joins the releasing thread's pool.
thread_local BlockPool tlsPool;
constexpr size_t kPoolMax = 32;

// Hands out the most recently returned block, else mallocs a fresh one; the result is null when
// malloc fails, and callers abort on that.
char* takeBlock() {
  if (!tlsPool.free.empty()) {
    char* b = tlsPool.free.back();
    tlsPool.free.pop_back();
    return b;
  }
  return static_cast<char*>(std::malloc(IoBuf::kBlock));
}

void giveBlock(char* b) {
  if (tlsPool.free.size() < kPoolMax) {
    tlsPool.free.push_back(b);
  } else {
    std::free(b);
  }
}

}  // namespace

// ---- IoBuf

void IoBuf::reserveExact(size_t n) {
  // Does nothing once a buffer exists, even one smaller than n. A buffer of exactly kBlock made
  // here is later given to the pool by release, which works because pool blocks come from malloc
  // too.
  if (buf_ != nullptr) return;
  buf_ = static_cast<char*>(std::malloc(n));
  if (buf_ == nullptr) std::abort();
  cap_ = n;
  begin_ = end_ = 0;
}

// Returns the free tail after end_, compacting or growing it to hold at least min bytes unless
// capacity has reached maxCap, in which case the span can be shorter than min, even empty. Callers
// write into it and then advance end_, as append does.
std::span<char> IoBuf::prepare(size_t min, size_t maxCap) {
  if (buf_ == nullptr) {
    // The first buffer is never below kBlock, even when maxCap is smaller: min 100 gives kBlock;
    // min 3*kBlock with maxCap 2*kBlock gives 2*kBlock.
    cap_ = std::max(IoBuf::kBlock, std::min(min, maxCap));
    buf_ = cap_ == kBlock ? takeBlock() : static_cast<char*>(std::malloc(cap_));
    if (buf_ == nullptr) std::abort();
  }
  if (cap_ - end_ >= min) return {buf_ + end_, cap_ - end_};
  // Before growing, slide the unread bytes [begin_, end_) to the front to reuse consumed space;
  // begin_ is 0 from here on, which the copy below relies on.
  if (begin_ > 0) {
    std::memmove(buf_, buf_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (cap_ - end_ >= min) return {buf_ + end_, cap_ - end_};
  }
  if (cap_ < maxCap) {
    // Doubles, or takes what is needed if that is more, capped at maxCap: cap kBlock, end_
    // kBlock-10, min 100 gives max(2*kBlock, kBlock+90) = 2*kBlock.
    size_t want = std::min(maxCap, std::max(cap_ * 2, end_ + min));
    if (want <= kBlock) want = kBlock;
    char* nb = want == kBlock ? takeBlock() : static_cast<char*>(std::malloc(want));
    if (nb == nullptr) std::abort();
    std::memcpy(nb, buf_, end_);
    // Whether a buffer goes back to the pool is decided by capacity alone, as in release.
    if (cap_ == kBlock) giveBlock(buf_);
    else std::free(buf_);
    buf_ = nb;
    cap_ = want;
  }
  return {buf_ + end_, cap_ - end_};
}

void IoBuf::append(std::string_view s) {
  auto space = prepare(s.size(), SIZE_MAX);
  std::memcpy(space.data(), s.data(), s.size());
  end_ += s.size();
}

void IoBuf::release() {
  if (buf_ == nullptr) return;
  if (cap_ == kBlock) giveBlock(buf_);
  else std::free(buf_);
  buf_ = nullptr;
  cap_ = begin_ = end_ = 0;
}

// One non-blocking sendmsg of at most the first 16 buffers, returning the bytes taken, which may
// cover only part of them, so callers loop over the rest. A full socket buffer returns 0 with ec
// untouched; any other error returns 0 with ec set; EINTR is retried. MSG_NOSIGNAL turns a closed
// peer into EPIPE in ec rather than SIGPIPE.
size_t writeNow(tcp::socket& s, std::span<const asio::const_buffer> bufs, error_code& ec) {
  iovec iov[16];
  size_t n = std::min<size_t>(bufs.size(), 16);
  for (size_t i = 0; i < n; ++i) {
    iov[i].iov_base = const_cast<void*>(bufs[i].data());
    iov[i].iov_len = bufs[i].size();
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  for (;;) {
    ssize_t w = ::sendmsg(s.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w >= 0) return static_cast<size_t>(w);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) ec = error_code(errno, boost::system::system_category());
    return 0;
  }
}

// ---- diagnostics

void serverLog(std::string_view text) {
  // A token bucket shared by all threads: up to 20 lines in a burst, refilled at 10 per second, so
  // after 20 quick lines the next passes about 100 ms later. Dropped lines are only counted, and
  // the count rides on the next line that gets through.
  static std::mutex mu;
  static double tokens = 20;
  static Clock::time_point last = Clock::now();
  static uint64_t suppressed = 0;
  std::string line;
  {
    std::lock_guard lock(mu);
    auto now = Clock::now();
    tokens = std::min(20.0, tokens + std::chrono::duration<double>(now - last).count() * 10);
    last = now;
    if (tokens < 1) {
      ++suppressed;
      return;
    }
    tokens -= 1;
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    line = stamp;
    line += " http: ";
    line += text;
    if (suppressed > 0) {
      line += " (";
      line += std::to_string(suppressed);
      line += " similar messages suppressed)";
      suppressed = 0;
    }
    line += '\n';
  }
  // One write per line so lines of different threads never interleave.
  ssize_t n = ::write(2, line.data(), line.size());
  (void)n;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string out;
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) {
      out = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    } else {
      out = "[" + v6.to_string() + "]";
    }
  } else {
    out = addr.to_string();
  }
  out += ':';
  out += std::to_string(ep.port());
  return out;
}

// ---- registry

ConnBase::~ConnBase() {
  // Only an enrolled connection unlinks itself, so one destroyed before enroll() never touches the
  // list.
  if (enrolled_) core_->remove(this);
}

void ConnBase::enroll() {
  core_->add(this);
  enrolled_ = true;
}

void ServerCore::add(ConnBase* c) {
  std::lock_guard lock(mu_);
  c->next_ = head_;
  c->prev_ = nullptr;
  if (head_) head_->prev_ = c;
  head_ = c;
  ++count_;
}

// Unlinks c in constant time. When the count reaches zero with a drained callback set, the
// callback is moved out under the lock, so it fires once, and called after the lock is released,
// so it may call back into ServerCore, e.g. onDrained, without deadlocking on mu_.
void ServerCore::remove(ConnBase* c) {
  std::function<void()> drained;
  {
    std::lock_guard lock(mu_);
    if (c->prev_) c->prev_->next_ = c->next_;
    else head_ = c->next_;
    if (c->next_) c->next_->prev_ = c->prev_;
    c->prev_ = c->next_ = nullptr;
    if (--count_ == 0 && drained_) drained.swap(drained_);
  }
  if (drained) drained();
}

size_t ServerCore::connections() const {
  std::lock_guard lock(mu_);
  return count_;
}

// Snapshots strong references under the lock, then posts a copy of f onto each connection's own
// executor, so f runs with no registry lock held. Connections enrolled after the snapshot are not
// visited.
template <class F>
void ServerCore::forEach(F f) {
  std::vector<std::shared_ptr<ConnBase>> live;
  {
    std::lock_guard lock(mu_);
    for (ConnBase* c = head_; c; c = c->next_) {
      // A connection whose last owner is gone is being destroyed and waits
      // for this lock to leave the list: skip it.
      if (auto sp = c->weak_from_this().lock()) live.push_back(std::move(sp));
    }
  }
  for (auto& c : live) {
    auto ex = c->executor();
    asio::post(ex, [c = std::move(c), f] { f(*c); });
  }
}

void ServerCore::beginShutdown() {
  closing_.store(true, std::memory_order_release);
  forEach([](ConnBase& c) { c.closeIfIdle(); });
}

void ServerCore::closeAll() {
  closing_.store(true, std::memory_order_release);
  forEach([](ConnBase& c) { c.forceClose(); });
}

// Runs fn at once, outside the lock, when no connection is left; otherwise stores it in place of
// any earlier callback for remove to fire. onDrained(nullptr) clears a stored callback, and with
// none left calls nothing.
void ServerCore::onDrained(std::function<void()> fn) {
  bool now = false;
  {
    std::lock_guard lock(mu_);
    if (count_ == 0) now = true;
    else drained_ = std::move(fn);
  }
  if (now && fn) fn();
}

// ---- the listener

namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits at the last colon, or after a bracketed IPv6 literal: "[::1]:8080" gives "::1" and
// "8080", ":80" an empty host; "nonsense" fails with missing port, "::1:80" with too many colons.
// The port is not checked here.
base::Result<HostPort> splitHostPort(std::string_view addr) {
  HostPort hp;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return base::Fail("missing ']' in address", base::ErrorKind::Invalid);
    hp.host = std::string(addr.substr(1, close - 1));
    addr = addr.substr(close + 1);
    if (addr.empty() || addr.front() != ':') return base::Fail("missing port in address", base::ErrorKind::Invalid);
    hp.port = std::string(addr.substr(1));
    return hp;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Fail("missing port in address", base::ErrorKind::Invalid);
  hp.host = std::string(addr.substr(0, colon));
  if (hp.host.find(':') != std::string::npos) return base::Fail("too many colons in address", base::ErrorKind::Invalid);
  hp.port = std::string(addr.substr(colon + 1));
  return hp;
}

// Owns the acceptor and the strand where the accept loop and the shutdown drain run; mu_
// serializes listen and guards shutdown_, which serve, listen and the accept loop consult.
class Listener final : public Server {
 public:
  Listener(asio::any_io_executor ex, ServerOptions opts, std::shared_ptr<Handler> handler, ConnStarter starter)
      : ex_(ex),
        oneThread_(runsOneThread(ex)),
        strand_(asio::make_strand(ex)),
        acceptor_(strand_),
        core_(std::make_shared<ServerCore>(std::move(opts), std::move(handler))),
        starter_(std::move(starter)) {}

  ~Listener() override {
    // Nobody can wait for the connections any more: end them.
    core_->closeAll();
    error_code ec;
    acceptor_.close(ec);
  }

  base::Result<> listen() override {
    std::lock_guard lock(mu_);
    if (acceptor_.is_open()) return {};
    if (shutdown_) return base::Fail("http: Server closed", base::ErrorKind::Closed);
    const std::string& address = core_->opts.address;
    auto fail = [&](std::string_view op, int err) {
      return base::Fail(base::Error::wrapping(
          "listen tcp " + address + ": " + std::string(op) + (op.empty() ? "" : ": ") + errnoText(err),
          base::Error::fromErrno(err, op), err == EADDRINUSE ? base::ErrorKind::Exists : base::ErrorKind::IO));
    };
    auto hp = splitHostPort(address);
    if (!hp) return base::Fail("listen tcp " + address + ": " + hp.error().message(), base::ErrorKind::Invalid);

    tcp::endpoint ep;
    bool dualStack = false;
    if (hp->host.empty()) {
      dualStack = true;
    } else {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      // AI_NUMERICSERV makes a service name such as "http" a lookup error; host names are resolved
      // and only the first result is used.
      hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
      addrinfo* res = nullptr;
      int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &res);
      if (rc != 0) {
        return base::Fail("listen tcp " + address + ": lookup " + hp->host + ": " + ::gai_strerror(rc),
                          base::ErrorKind::Invalid);
      }
      ep.resize(res->ai_addrlen);
      std::memcpy(ep.data(), res->ai_addr, res->ai_addrlen);
      ::freeaddrinfo(res);
    }
    // Only the wildcard path parses the port itself; it must parse completely as a base-10 number
    // in 0..65535, so ":http" and ":70000" fail.
    int port = 0;
    if (dualStack) {
      char* end = nullptr;
      long p = std::strtol(hp->port.c_str(), &end, 10);
      if (hp->port.empty() || *end != '\0' || p < 0 || p > 65535) {
        return base::Fail("listen tcp " + address + ": invalid port " + base::quote(hp->port), base::ErrorKind::Invalid);
      }
      port = static_cast<int>(p);
    }

    error_code ec;
    // Returns 0 on success, a positive errno when the socket cannot be opened and a negative errno
    // when bind or listen fails, so the caller knows which step to name; after a failure past
    // opening the acceptor is closed again, leaving listen retryable.
    auto tryOpen = [&](const tcp::endpoint& e, bool v6any) -> int {
      acceptor_.open(e.protocol(), ec);
      if (ec) return ec.value();
      acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
      // Clearing IPV6_V6ONLY lets the [::] socket take IPv4 clients too, as v4-mapped addresses.
      if (v6any) acceptor_.set_option(asio::ip::v6_only(false), ec);
      acceptor_.bind(e, ec);
      if (ec) {
        int err = ec.value();
        acceptor_.close(ec);
        return -err;
      }
      acceptor_.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        int err = ec.value();
        acceptor_.close(ec);
        return -err;
      }
      return 0;
    };
    int rc;
    if (dualStack) {
      rc = tryOpen(tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port)), true);
      if (rc == EAFNOSUPPORT) rc = tryOpen(tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port)), false);
    } else {
      rc = tryOpen(ep, false);
    }
    if (rc > 0) return fail("socket", rc);
    if (rc < 0) return fail("bind", -rc);
    // Read from the bound socket so port 0 reports the port the system chose.
    port_ = acceptor_.local_endpoint(ec).port();
    return {};
  }

  uint16_t port() const override { return port_; }

  asio::awaitable<base::Result<>> serve() override {
    {
      std::lock_guard lock(mu_);
      if (shutdown_) co_return base::Fail("http: Server closed", base::ErrorKind::Closed);
    }
    if (auto r = listen(); !r) co_return r;
    // The accept loop runs on the listener's strand, where shutdown() closes
    // the acceptor.
    auto [e, result] = co_await asio::co_spawn(strand_, acceptLoop(), kAwait);
    if (e) co_return base::Fail("http: accept loop failed", base::ErrorKind::IO);
    co_return result;
  }

  asio::awaitable<base::Result<>> shutdown(base::Duration limit) override {
    {
      std::lock_guard lock(mu_);
      // Set before the drain, so a later serve or listen returns Closed and a failing accept ends
      // the loop instead of backing off.
      shutdown_ = true;
    }
    // The acceptor and the drain timer belong to the listener's strand.
    auto [e, result] = co_await asio::co_spawn(strand_, drain(limit), kAwait);
    if (e) co_return base::Fail("http: shutdown failed", base::ErrorKind::IO);
    co_return result;
  }

 private:
  asio::awaitable<base::Result<>> drain(base::Duration limit) {
    error_code ignored;
    // Closing the acceptor makes the pending async_accept fail, which ends acceptLoop, and with it
    // serve, with Closed.
    acceptor_.close(ignored);
    core_->beginShutdown();
    auto timer = std::make_shared<asio::steady_timer>(strand_);
    if (limit > base::Duration::zero()) timer->expires_after(limit);
    else timer->expires_at(asio::steady_timer::time_point::max());
    // The callback runs on whichever thread drops the last connection, possibly after drain has
    // returned, so the flag and timer are shared and the cancel is posted onto the strand that
    // owns the timer.
    auto drained = std::make_shared<std::atomic<bool>>(false);
    core_->onDrained([timer, drained, strand = strand_] {
      drained->store(true);
      asio::post(strand, [timer] { timer->cancel(); });
    });
    // A cancelled wait means the last connection left, rechecked through the flag; a wait ending
    // without error means the deadline passed. If onDrained ran the callback at once, the flag is
    // already set and nothing is awaited.
    while (!drained->load()) {
      auto [ec] = co_await timer->async_wait(kAwait);
      if (!ec) break;  // the deadline passed
    }
    core_->onDrained(nullptr);
    if (drained->load()) co_return base::Result<>{};
    size_t left = core_->connections();
    core_->closeAll();
    co_return base::Fail("http: shutdown deadline of " + base::FormatDuration(limit) + " passed with " +
                             std::to_string(left) + " connection(s) still active",
                         base::ErrorKind::Timeout);
  }

  // A fresh strand for one connection. Made over the io_context's own
  // executor type when the listener runs on one: that strand fits inside
  // any_io_executor, whereas a strand over any_io_executor does not and is
  // copied to the heap each of the many times a connection's operations copy
  // or re-target their executor (about a hundred allocations per short
  // HTTPS connection).
  asio::any_io_executor connStrand() const {
    if (const auto* io = ex_.target<asio::io_context::executor_type>()) {
      // An io_context made for one thread runs one handler at a time
      // already: a strand would only add its queue and lock to every step.
      if (oneThread_) return *io;
      return asio::make_strand(*io);
    }
    return asio::make_strand(ex_);
  }

  // True only for an io_context executor whose scheduler was made with concurrency hint 1, as
  // io_context(1) does; a default-constructed io_context does not qualify, so its connections get
  // strands.
  static bool runsOneThread(const asio::any_io_executor& ex) {
    const auto* io = ex.target<asio::io_context::executor_type>();
    return io && asio::use_service<asio::detail::scheduler>(io->context()).concurrency_hint() == 1;
  }

  asio::awaitable<base::Result<>> acceptLoop() {
    auto backoff = std::chrono::milliseconds(0);
    asio::steady_timer pause(strand_);
    tcp::endpoint peer;
    for (;;) {
      // The peer's address comes with the accept: no getpeername per connection.
      auto [ec, sock] = co_await acceptor_.async_accept(connStrand(), peer, kAwait);
      if (ec) {
        bool closed;
        {
          std::lock_guard lock(mu_);
          closed = shutdown_;
        }
        // After shutdown any error ends the loop; operation_aborted and bad_descriptor are what a
        // closed acceptor reports.
        if (closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
          co_return base::Fail("http: Server closed", base::ErrorKind::Closed);
        }
        // A client that gave up before the accept: retry at once, without backoff.
        if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
            ec == asio::error::try_again) {
          continue;
        }
        // Out of descriptors or memory: wait and try again rather than give
        // up the listener.
        backoff = backoff == backoff.zero() ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        serverLog("Accept error: " + lowerFirst(ec.message()) + "; retrying in " +
                  base::FormatDuration(backoff));
        pause.expires_after(backoff);
        // Nothing cancels this pause, so a shutdown during it is noticed by the next accept, at
        // most a second later.
        co_await pause.async_wait(kAwait);
        continue;
      }
      backoff = backoff.zero();
      error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      starter_(core_, std::move(sock), peer);
    }
  }

  asio::any_io_executor ex_;
  const bool oneThread_;
  asio::strand<asio::any_io_executor> strand_;
  tcp::acceptor acceptor_;
  std::shared_ptr<ServerCore> core_;
  ConnStarter starter_;
  std::mutex mu_;
  bool shutdown_ = false;
  uint16_t port_ = 0;
};

}  // namespace

std::unique_ptr<Server> newListener(asio::any_io_executor ex, ServerOptions opts, std::shared_ptr<Handler> handler,
                                    ConnStarter starter) {
  return std::make_unique<Listener>(ex, std::move(opts), std::move(handler), std::move(starter));
}

}  // namespace http::detail
