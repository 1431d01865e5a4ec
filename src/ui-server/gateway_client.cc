#include "ui-server/gateway_client.h"
#include "ui-server/chain.h"  // redactTarget

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "log/log.h"

namespace uiserver {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// A wake-up from the multi's strand to the awaiting coroutine; try_send is
// safe from any thread and the receive completes on the coroutine's executor.
using signalChannel = asio::experimental::concurrent_channel<void(error_code)>;

// Request body bytes are read from the browser in pieces of kChunk and at
// most about kMaxBuffered wait for curl, so an upload of any size costs a
// bounded amount of memory.
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxBuffered = 256 * 1024;
// The most memory reserved ahead for an answer from its Content-Length.
constexpr size_t kReserveLimit = 1024 * 1024;

std::once_flag gCurlInit;

}  // namespace

// One call in flight. Created by the calling coroutine, then shared with the
// lane until the call finishes.
struct curlTransfer {
  explicit curlTransfer(asio::any_io_executor ex) : done(ex, 1) {}
  ~curlTransfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  curlTransfer(const curlTransfer&) = delete;
  curlTransfer& operator=(const curlTransfer&) = delete;

  size_t buffered() const { return buf.size() - off; }

  // Owned by the lane's strand between submit and finish.
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  gatewayResponse res;
  int lastStatus = 0;        // of the status line being read
  bool headerDone = false;   // the final answer's header has ended
  bool added = false;        // in the multi handle

  // Shared between the lane and the coroutine.
  std::mutex mu;
  std::string buf;  // body bytes not yet taken by curl start at `off`
  size_t off = 0;
  bool eof = false;
  bool bodyFailed = false;
  bool paused = false;       // the read callback paused the transfer
  bool pumpWaiting = false;  // the pump waits on `space`
  bool finished = false;
  bool canceled = false;
  CURLcode result = CURLE_OK;

  signalChannel done;  // one message when the call has finished
  // Room in `buf` again; made only for calls that send a body (a channel
  // costs allocations).
  std::optional<signalChannel> space;
};

// One multi handle (one pool of gateway connections) driven by the I/O
// threads of one execution context through curl's socket interface: curl
// names the sockets and the time it waits for, the lane waits for them with
// Asio and calls curl_multi_socket_action. Everything that touches the multi
// handle or its easy handles runs on the lane's strand; other threads reach
// it only by posting there. curl opens and closes the gateway sockets through
// the lane, so each stays registered with the reactor for its whole life.
class curlLane : public std::enable_shared_from_this<curlLane> {
 public:
  curlLane(asio::any_io_executor strand, size_t maxConnections)
      : strand_(std::move(strand)), timer_(strand_) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(maxConnections));
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  ~curlLane() { close(); }
  curlLane(const curlLane&) = delete;
  curlLane& operator=(const curlLane&) = delete;

  // An easy handle primed for this lane: a spare one when there is one.
  // Reusing them saves the allocation of curl's per-handle state and
  // buffers on every call. Any thread.
  CURL* takeEasy() {
    CURL* e = nullptr;
    {
      std::lock_guard lock(spareMu_);
      if (!spare_.empty()) {
        e = spare_.back();
        spare_.pop_back();
      }
    }
    if (!e && (e = curl_easy_init())) prime(e);
    return e;
  }

  // Any thread: the work is posted to the strand, in order.
  void submit(std::shared_ptr<curlTransfer> t) {
    asio::post(strand_, [self = shared_from_this(), t = std::move(t)]() mutable { self->add(std::move(t)); });
  }
  void unpause(std::shared_ptr<curlTransfer> t) {
    asio::post(strand_, [self = shared_from_this(), t = std::move(t)] { self->resume(*t); });
  }
  void cancel(std::shared_ptr<curlTransfer> t) {
    asio::post(strand_, [self = shared_from_this(), t = std::move(t)] {
      if (t->finished) return;
      self->finish(*t, CURLE_ABORTED_BY_CALLBACK, true);
      self->settle();  // the removal may have asked for a run
    });
  }
  // Ends the calls in flight as canceled and closes every connection. On the
  // strand, or while the context runs nothing (its shutdown). Idempotent.
  void close() {
    if (!multi_) return;
    closed_ = true;
    while (!active_.empty()) finish(*active_.begin()->second, CURLE_ABORTED_BY_CALLBACK, true);
    curl_multi_cleanup(multi_);  // closes the pooled connections through onCloseSocket
    multi_ = nullptr;
    for (auto& [fd, s] : socks_) forget(*s);
    socks_.clear();
    timer_.cancel();
    std::lock_guard lock(spareMu_);
    for (CURL* e : spare_) curl_easy_cleanup(e);
    spare_.clear();
  }
  // Closes the lane on its strand.
  void retire() {
    asio::post(strand_, [self = shared_from_this()] { self->close(); });
  }

 private:
  // A socket curl uses. Handlers of its waits hold it, so it outlives a
  // close that happens while one is queued.
  struct sock {
    explicit sock(const asio::any_io_executor& ex) : d(ex) {}
    asio::posix::stream_descriptor d;
    curl_socket_t fd = CURL_SOCKET_BAD;
    int want = 0;          // CURL_POLL_IN/OUT/INOUT as curl last asked
    // Opened through onOpenSocket, so `d` holds curl's socket itself; else
    // borrowed: `d` holds a duplicate of a descriptor curl made on its own.
    bool owned = false;
    bool closed = false;
    bool waiting[2] = {};  // a wait for reading [0] / writing [1] is pending
  };

  void prime(CURL* e) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  }

  void add(std::shared_ptr<curlTransfer> t) {
    if (t->finished) return;  // canceled before it started
    if (closed_) {
      std::snprintf(t->errbuf, sizeof t->errbuf, "gateway client stopped");
      finish(*t, CURLE_ABORTED_BY_CALLBACK, true);
      return;
    }
    curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t.get());
    CURLMcode mc = curl_multi_add_handle(multi_, t->easy);
    if (mc != CURLM_OK) {
      std::snprintf(t->errbuf, sizeof t->errbuf, "%s", curl_multi_strerror(mc));
      finish(*t, CURLE_FAILED_INIT, false);
      return;
    }
    t->added = true;
    curlTransfer* raw = t.get();
    active_.emplace(raw->easy, std::move(t));
    settle();
  }

  void resume(curlTransfer& t) {
    if (!t.added) return;
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
    // curl asks for an immediate run through the timer callback, but only
    // when its earliest deadline changed: run the timeouts regardless, so an
    // unpaused upload can never wait for a wake-up that did not come.
    runNow_ = true;
    settle();
  }

  // After every call into curl: runs the timeouts curl asked to run at once
  // (never from inside its callbacks), then ends the finished transfers.
  void settle() {
    int running = 0, queued = 0;
    do {
      while (runNow_ && multi_) {
        runNow_ = false;
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      while (multi_) {
        CURLMsg* m = curl_multi_info_read(multi_, &queued);
        if (!m) break;
        if (m->msg != CURLMSG_DONE) continue;
        // The message dies with the removal: copy what we need first.
        CURL* easy = m->easy_handle;
        CURLcode code = m->data.result;
        auto it = active_.find(easy);
        if (it != active_.end()) finish(*it->second, code, false);
      }
    } while (runNow_ && multi_);  // a removal may ask for another run
  }

  // Ends a transfer on the strand: takes it out of the multi handle, keeps
  // its easy handle for reuse (its connection stays in the pool) and wakes
  // the caller.
  void finish(curlTransfer& t, CURLcode code, bool canceled) {
    std::shared_ptr<curlTransfer> keep;
    if (t.easy) {
      long status = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      t.res.status = static_cast<int>(status);
      if (t.added) {
        curl_multi_remove_handle(multi_, t.easy);
        t.added = false;
        auto it = active_.find(t.easy);
        if (it != active_.end()) {
          keep = std::move(it->second);
          active_.erase(it);
        }
      }
      recycle(t.easy);
      t.easy = nullptr;
    }
    bool wakePump = false;
    {
      std::lock_guard lock(t.mu);
      t.finished = true;
      t.canceled = canceled;
      t.result = code;
      wakePump = std::exchange(t.pumpWaiting, false);
    }
    if (wakePump) t.space->try_send(error_code{});
    t.done.try_send(error_code{});
  }

  void recycle(CURL* e) {
    curl_easy_reset(e);
    if (!closed_) {
      prime(e);
      std::lock_guard lock(spareMu_);
      if (spare_.size() < kSpareLimit) {
        spare_.push_back(e);
        return;
      }
    }
    curl_easy_cleanup(e);
  }

  // ---- sockets and timer, as curl asks for them

  static curl_socket_t onOpenSocket(void* ud, curlsocktype, curl_sockaddr* a) {
    auto* l = static_cast<curlLane*>(ud);
    int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    // A borrowed descriptor whose number the kernel handed out again was
    // closed without a word from curl: drop our watch of it first.
    if (auto it = l->socks_.find(fd); it != l->socks_.end()) {
      l->forget(*it->second);
      l->socks_.erase(it);
    }
    auto s = l->adopt(fd, fd, true);
    if (!s) return CURL_SOCKET_BAD;
    l->socks_.emplace(fd, std::move(s));
    return fd;
  }

  // A watch of curl's socket `fd` through `held`, the descriptor the watch
  // owns (`fd` itself when curl opened it through us, else a duplicate).
  // Closes `held` and returns null when the reactor refuses it.
  std::shared_ptr<sock> adopt(int held, curl_socket_t fd, bool owned) {
    auto s = std::make_shared<sock>(strand_);
    error_code ec;
    s->d.assign(held, ec);
    if (ec) {
      ::close(held);
      return nullptr;
    }
    s->fd = fd;
    s->owned = owned;
    return s;
  }

  static int onCloseSocket(void* ud, curl_socket_t fd) {
    auto* l = static_cast<curlLane*>(ud);
    auto it = l->socks_.find(fd);
    if (it == l->socks_.end()) return ::close(fd);
    auto s = std::move(it->second);
    l->socks_.erase(it);
    s->closed = true;
    error_code ec;
    s->d.close(ec);  // also takes it out of the reactor
    return 0;
  }

  // Stops watching a socket: closes ours, or our duplicate of a borrowed
  // one (curl closes the original).
  void forget(sock& s) {
    s.closed = true;
    error_code ec;
    s.d.close(ec);
  }

  static int onSocket(CURL*, curl_socket_t fd, int what, void* ud, void*) {
    auto* l = static_cast<curlLane*>(ud);
    auto it = l->socks_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == l->socks_.end()) return 0;
      if (it->second->owned) {
        // Stays registered until curl closes it; a wait still pending sees
        // that it is no longer wanted.
        it->second->want = 0;
      } else {
        l->forget(*it->second);
        l->socks_.erase(it);
      }
      return 0;
    }
    if (it == l->socks_.end()) {
      // Not one of ours (the resolver's wake-up pipe). Watch a duplicate:
      // closing that takes it out of the reactor for sure, whenever curl
      // closes the original.
      int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (dup < 0) return -1;
      auto s = l->adopt(dup, fd, false);
      if (!s) return -1;
      it = l->socks_.emplace(fd, std::move(s)).first;
    }
    it->second->want = what;
    l->watch(it->second);
    return 0;
  }

  // Starts the waits curl wants that are not pending yet.
  void watch(const std::shared_ptr<sock>& s) {
    if (s->closed) return;
    for (int dir : {0, 1}) {
      int bit = dir == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
      if (!(s->want & bit) || s->waiting[dir]) continue;
      s->waiting[dir] = true;
      s->d.async_wait(dir == 0 ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                      [self = shared_from_this(), s, dir](error_code ec) { self->ready(s, dir, ec); });
    }
  }

  void ready(const std::shared_ptr<sock>& s, int dir, error_code ec) {
    s->waiting[dir] = false;
    if (s->closed || !multi_ || ec == asio::error::operation_aborted) return;
    int bit = dir == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
    if (!(s->want & bit)) return;  // curl stopped caring meanwhile
    int ev = ec ? CURL_CSELECT_ERR : dir == 0 ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
    int running = 0;
    curl_multi_socket_action(multi_, s->fd, ev, &running);
    settle();
    // curl calls onSocket only when what it waits for changes: wait again
    // for what it still wants.
    watch(s);
  }

  static int onTimer(CURLM*, long ms, void* ud) {
    auto* l = static_cast<curlLane*>(ud);
    if (ms < 0) return 0;  // a pending timer may fire: an early run is harmless
    if (ms == 0) {
      l->runNow_ = true;  // settle() runs it once curl has returned
      return 0;
    }
    auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Firing early costs one spare run; moving the timer costs more (every
    // call in flight moves curl's earliest deadline), so only an earlier
    // deadline re-arms it.
    if (l->timerArmed_ && l->timerAt_ <= at) return 0;
    l->timerArmed_ = true;
    l->timerAt_ = at;
    l->timer_.expires_at(at);
    l->timer_.async_wait([self = l->shared_from_this(), gen = ++l->timerGen_](error_code ec) {
      curlLane* l = self.get();
      if (ec || gen != l->timerGen_) return;
      l->timerArmed_ = false;
      if (!l->multi_) return;
      int running = 0;
      curl_multi_socket_action(l->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      l->settle();
    });
    return 0;
  }

  static constexpr size_t kSpareLimit = 64;
  asio::any_io_executor strand_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  bool closed_ = false;
  bool runNow_ = false;
  bool timerArmed_ = false;
  uint64_t timerGen_ = 0;
  std::chrono::steady_clock::time_point timerAt_;
  std::unordered_map<curl_socket_t, std::shared_ptr<sock>> socks_;
  std::unordered_map<CURL*, std::shared_ptr<curlTransfer>> active_;
  std::mutex spareMu_;
  std::vector<CURL*> spare_;
};

namespace {

std::atomic<uint64_t> gEngineIds{0};

// A strand of its own straight on the io_context behind `caller`, which is
// normally a connection's strand: a strand over the caller's strand would
// queue every step of every call behind that one connection's work.
asio::any_io_executor laneStrand(const asio::any_io_executor& caller) {
  using ioExecutor = asio::io_context::executor_type;
  if (auto* e = caller.target<ioExecutor>()) return asio::make_strand(*e);
  if (auto* s = caller.target<asio::strand<ioExecutor>>()) return asio::make_strand(s->get_inner_executor());
  if (auto* s = caller.target<asio::strand<asio::any_io_executor>>()) {
    if (auto* e = s->get_inner_executor().target<ioExecutor>()) return asio::make_strand(*e);
  }
  return asio::make_strand(caller);
}

// The lanes of one execution context, one per engine. Being a service of the
// context, it closes them when the context shuts down, before the reactor
// that their sockets and timer are registered with goes away.
class curlLanes : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit curlLanes(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  std::shared_ptr<curlLane> lane(uint64_t engine, size_t maxConnections, const asio::any_io_executor& caller,
                                 bool* created) {
    std::lock_guard lock(mu_);
    *created = false;
    if (shut_) return nullptr;
    auto& l = lanes_[engine];
    if (!l) {
      // Off the caller's strand: the lane serves every connection.
      l = std::make_shared<curlLane>(laneStrand(caller), maxConnections);
      *created = true;
    }
    return l;
  }

  void forget(uint64_t engine) {
    std::lock_guard lock(mu_);
    lanes_.erase(engine);
  }

 private:
  void shutdown() override {
    std::unordered_map<uint64_t, std::shared_ptr<curlLane>> lanes;
    {
      std::lock_guard lock(mu_);
      shut_ = true;
      lanes.swap(lanes_);
    }
    for (auto& [id, l] : lanes) l->close();
  }

  std::mutex mu_;
  bool shut_ = false;
  std::unordered_map<uint64_t, std::shared_ptr<curlLane>> lanes_;
};

}  // namespace

class curlEngine {
 public:
  explicit curlEngine(size_t maxConnections) : maxConnections_(maxConnections) {
    std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }
  // Closes the engine's pools in the contexts that still run.
  ~curlEngine() {
    std::lock_guard lock(mu_);
    for (auto& w : lanes_) {
      if (auto l = w.lane.lock()) {
        w.owner->forget(id_);
        l->retire();
      }
    }
  }
  curlEngine(const curlEngine&) = delete;
  curlEngine& operator=(const curlEngine&) = delete;

  // The lane of the context that runs `ex`; null once that context shuts down.
  std::shared_ptr<curlLane> lane(const asio::any_io_executor& ex) {
    auto& ctx = asio::query(ex, asio::execution::context);
    if (!asio::has_service<curlLanes>(ctx)) {
      // The services that the lanes' sockets, timers and strands use must
      // exist before ours, so that they shut down after it.
      asio::steady_timer t(ex);
      asio::posix::stream_descriptor d(ex);
      (void)laneStrand(ex);
    }
    auto& lanes = asio::use_service<curlLanes>(ctx);
    bool created = false;
    auto l = lanes.lane(id_, maxConnections_, ex, &created);
    if (created) {
      std::lock_guard lock(mu_);
      std::erase_if(lanes_, [](const used& u) { return u.lane.expired(); });
      lanes_.push_back({&lanes, l});
    }
    return l;
  }

 private:
  struct used {
    curlLanes* owner;
    std::weak_ptr<curlLane> lane;
  };
  const uint64_t id_ = ++gEngineIds;
  const size_t maxConnections_;
  std::mutex mu_;
  std::vector<used> lanes_;
};

std::shared_ptr<curlEngine> newCurlEngine(size_t maxConnections) {
  return std::make_shared<curlEngine>(maxConnections);
}

namespace {

size_t onWrite(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<curlTransfer*>(ud);
  t->res.body.append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<curlTransfer*>(ud);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (base::startsWith(line, "HTTP/")) {
    // A new status line: the headers of an interim answer (100 Continue)
    // are not the answer's.
    t->res.headers.clear();
    auto sp = line.find(' ');
    t->lastStatus = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    if (t->lastStatus >= 200) {
      t->headerDone = true;
      // Room for the whole answer at once rather than growing (and copying)
      // it piece by piece; a length claimed beyond kReserveLimit is not
      // taken on trust.
      std::string_view cl = t->res.headers.value("Content-Length");
      size_t len = 0;
      auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), len);
      if (ec == std::errc{} && end == cl.data() + cl.size()) t->res.body.reserve(std::min(len, kReserveLimit));
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    t->res.headers.add(line.substr(0, colon), base::trimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

size_t onRead(char* dst, size_t size, size_t n, void* ud) {
  auto* t = static_cast<curlTransfer*>(ud);
  bool wakePump = false;
  size_t k = 0;
  {
    std::unique_lock lock(t->mu);
    if (t->bodyFailed) return CURL_READFUNC_ABORT;
    size_t avail = t->buffered();
    if (avail == 0) {
      if (t->eof) return 0;
      t->paused = true;
      return CURL_READFUNC_PAUSE;
    }
    k = std::min(avail, size * n);
    std::memcpy(dst, t->buf.data() + t->off, k);
    t->off += k;
    if (t->off == t->buf.size()) {
      t->buf.clear();
      t->off = 0;
    } else if (t->off >= kChunk) {
      t->buf.erase(0, t->off);
      t->off = 0;
    }
    if (t->pumpWaiting && t->buffered() < kMaxBuffered) {
      t->pumpWaiting = false;
      wakePump = true;
    }
  }
  if (wakePump) t->space->try_send(error_code{});
  return k;
}

bool isIn(std::string_view m, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), m) != set.end();
}

class curlClient : public gatewayClient {
 public:
  curlClient(std::shared_ptr<curlEngine> engine, base::Duration timeout, bool verify)
      : engine_(std::move(engine)), timeout_(timeout), verify_(verify) {}

  asio::awaitable<base::Result<gatewayResponse>> roundTrip(gatewayRequest& req) override {
    auto ex = co_await asio::this_coro::executor;
    auto t = std::make_shared<curlTransfer>(ex);
    // Every failure names the call: method and (redacted) target.
    auto where = [&] { return fmt::format("{} {}", req.method, base::quote(redactTarget(req.url))); };
    auto fail = [&](std::string_view detail, base::ErrorKind kind) {
      return base::Fail(fmt::format("{}: {}", where(), detail), kind);
    };

    // A body of unknown length may still be empty (an HTTP/2 GET, say): read
    // its first piece before deciding how to frame it.
    int64_t length = req.body ? req.body->contentLength() : 0;
    bool hasBody = length != 0;
    if (length < 0) {
      std::vector<char> first(kChunk);
      auto n = co_await req.body->read(first);
      if (!n) co_return base::Fail(base::Wrap("reading the request body", n.error()));
      if (*n == 0) {
        hasBody = false;
      } else {
        t->buf.assign(first.data(), *n);
      }
    }

    auto lane = engine_->lane(ex);
    if (!lane) co_return fail("the gateway client has stopped", base::ErrorKind::Canceled);
    t->easy = lane->takeEasy();
    if (!t->easy) co_return fail("cannot create a curl handle", base::ErrorKind::Generic);
    hasBody = configure(*t, req, length, hasBody);

    if (hasBody) t->space.emplace(ex, 1);
    lane->submit(t);

    if (hasBody) {
      auto first = co_await (pump(t, req.body, lane) || waitDone(t));
      if (first.index() == 0) {
        base::Result<> pumped = std::get<0>(std::move(first));
        if (!pumped) {
          lane->cancel(t);
          co_return base::Fail(base::Wrap(where() + ": reading the request body", pumped.error()));
        }
        if (error_code ec = co_await waitDone(t)) {
          lane->cancel(t);
          co_return fail("request canceled", base::ErrorKind::Canceled);
        }
      } else if (std::get<1>(first)) {
        lane->cancel(t);
        co_return fail("request canceled", base::ErrorKind::Canceled);
      }
    } else if (error_code ec = co_await waitDone(t)) {
      lane->cancel(t);
      co_return fail("request canceled", base::ErrorKind::Canceled);
    }

    std::lock_guard lock(t->mu);
    if (t->canceled) co_return fail("request canceled", base::ErrorKind::Canceled);
    if (t->result != CURLE_OK) {
      std::string detail = t->errbuf[0] ? t->errbuf : curl_easy_strerror(t->result);
      base::ErrorKind kind = t->result == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::Timeout
                             : t->bodyFailed                       ? base::ErrorKind::Canceled
                                                                   : base::ErrorKind::IO;
      if (t->headerDone && !t->bodyFailed) {
        t->res.bodyError = base::Error(fmt::format("{}: {}", where(), detail), kind);
        co_return std::move(t->res);
      }
      co_return fail(detail, kind);
    }
    co_return std::move(t->res);
  }

 private:
  // Sets the easy handle's options for `req`; tells whether a body is sent.
  bool configure(curlTransfer& t, const gatewayRequest& req, int64_t length, bool hasBody) const {
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms > 0 ? ms : 0));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    if (!verify_) {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    }

    bool upload = false;
    if (req.method == "GET" && !hasBody) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
      hasBody = false;
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      // An empty POST, PUT or PATCH still says "Content-Length: 0".
      upload = hasBody || isIn(req.method, {"POST", "PUT", "PATCH"});
    }
    if (upload) {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(hasBody ? length : 0));
    }
    if (!hasBody) t.eof = true;

    for (const auto& [name, value] : req.headers) {
      // "Name:" would tell curl to drop the header; "Name;" sends it empty.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      t.headers = curl_slist_append(t.headers, line.c_str());
    }
    // curl's own defaults, which the gateway must not see.
    for (const char* drop : {"Accept:", "Expect:"}) t.headers = curl_slist_append(t.headers, drop);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);

    return hasBody;
  }

  // Wait for the lane to finish the transfer; an error only when the
  // awaiting coroutine was cancelled.
  static asio::awaitable<error_code> waitDone(std::shared_ptr<curlTransfer> t) {
    auto [ec] = co_await t->done.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  // Feeds the browser's body to curl as it arrives, keeping at most about
  // kMaxBuffered bytes in memory.
  asio::awaitable<base::Result<>> pump(std::shared_ptr<curlTransfer> t, http::Body* body,
                                       std::shared_ptr<curlLane> lane) {
    std::vector<char> chunk(kChunk);
    for (;;) {
      bool wait = false, resume = false;
      {
        std::lock_guard lock(t->mu);
        if (t->finished) co_return base::Result<>{};
        if (t->eof) {
          resume = t->paused;
          t->paused = false;
        } else if (t->buffered() >= kMaxBuffered) {
          t->pumpWaiting = wait = true;
        }
      }
      if (resume) lane->unpause(t);
      if (t->eof) co_return base::Result<>{};
      if (wait) {
        auto [ec] = co_await t->space->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return base::Fail("canceled", base::ErrorKind::Canceled);
        continue;
      }
      auto n = co_await body->read(chunk);
      {
        std::lock_guard lock(t->mu);
        if (!n) {
          t->bodyFailed = true;
        } else if (*n == 0) {
          t->eof = true;
        } else {
          t->buf.append(chunk.data(), *n);
        }
        resume = t->paused;
        t->paused = false;
      }
      if (resume) lane->unpause(t);
      if (!n) co_return base::Fail(n.error());
      if (*n == 0) co_return base::Result<>{};
    }
  }

  std::shared_ptr<curlEngine> engine_;
  base::Duration timeout_;
  bool verify_;
};

}  // namespace

std::shared_ptr<gatewayClient> newCurlClient(std::shared_ptr<curlEngine> engine, base::Duration timeout,
                                             bool verifyTLS) {
  return std::make_shared<curlClient>(std::move(engine), timeout, verifyTLS);
}

bool proxyInEnvironment() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

gatewayClients newGatewayClients(base::Duration timeout) {
  if (proxyInEnvironment()) {
    ulog::Info("Calling the API gateway through the proxy that the environment names");
    auto engine = newCurlEngine();
    return {newCurlClient(engine, timeout, true), newCurlClient(engine, timeout, false)};
  }
  auto where = [](const http::ClientRequest& req) {
    return fmt::format("{} {}", req.method, base::quote(redactTarget(req.url)));
  };
  return {http::NewClient({.timeout = timeout, .verifyTLS = true}, where),
          http::NewClient({.timeout = timeout, .verifyTLS = false}, where)};
}

}  // namespace uiserver
