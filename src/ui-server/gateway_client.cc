#include "ui-server/gateway_client.h"
#include "ui-server/chain.h"  // redactTarget

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/text.h"

namespace uiserver {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// A wake-up from the curl thread to the awaiting coroutine; try_send is safe
// from any thread and the receive completes on the coroutine's executor.
using signalChannel = asio::experimental::concurrent_channel<void(error_code)>;

// Request body bytes are read from the browser in pieces of kChunk and at
// most about kMaxBuffered wait for curl, so an upload of any size costs a
// bounded amount of memory.
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxBuffered = 256 * 1024;

std::once_flag gCurlInit;

}  // namespace

// One call in flight. Created by the calling coroutine, then shared with the
// engine thread until the call finishes.
struct curlTransfer {
  explicit curlTransfer(asio::any_io_executor ex) : done(ex, 1), space(ex, 1) {}
  ~curlTransfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  curlTransfer(const curlTransfer&) = delete;
  curlTransfer& operator=(const curlTransfer&) = delete;

  size_t buffered() const { return buf.size() - off; }

  // Owned by the engine thread between submit and finish.
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  gatewayResponse res;
  int lastStatus = 0;        // of the status line being read
  bool headerDone = false;   // the final answer's header has ended

  // Shared between the engine thread and the coroutine.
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

  signalChannel done;   // one message when the call has finished
  signalChannel space;  // room in `buf` again
};

class curlEngine {
 public:
  explicit curlEngine(size_t maxConnections) {
    std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(maxConnections));
    thread_ = std::thread([this] { run(); });
  }
  ~curlEngine() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    for (CURL* e : spare_) curl_easy_cleanup(e);
    curl_multi_cleanup(multi_);
  }

  // An easy handle with default options: a spare one when there is one.
  // Reusing them saves the allocation of curl's per-handle state and
  // buffers on every call.
  CURL* takeEasy() {
    {
      std::lock_guard lock(spareMu_);
      if (!spare_.empty()) {
        CURL* e = spare_.back();
        spare_.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }
  curlEngine(const curlEngine&) = delete;
  curlEngine& operator=(const curlEngine&) = delete;

  void submit(std::shared_ptr<curlTransfer> t) { command(op::add, std::move(t)); }
  void unpause(std::shared_ptr<curlTransfer> t) { command(op::unpause, std::move(t)); }
  void cancel(std::shared_ptr<curlTransfer> t) { command(op::cancel, std::move(t)); }

 private:
  enum class op { add, unpause, cancel };

  void command(op o, std::shared_ptr<curlTransfer> t) {
    {
      std::lock_guard lock(mu_);
      cmds_.emplace_back(o, std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  void run() {
    std::vector<std::pair<op, std::shared_ptr<curlTransfer>>> cmds;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stop_) break;
        cmds.swap(cmds_);
      }
      for (auto& [o, t] : cmds) apply(o, std::move(t));
      cmds.clear();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
        if (m->msg != CURLMSG_DONE) continue;
        // The message dies with the removal: copy what we need first.
        CURL* easy = m->easy_handle;
        CURLcode code = m->data.result;
        auto it = active_.find(easy);
        if (it == active_.end()) continue;
        auto t = std::move(it->second);
        active_.erase(it);
        finish(*t, code, false);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    for (auto& [easy, t] : active_) finish(*t, CURLE_ABORTED_BY_CALLBACK, true);
    active_.clear();
    std::lock_guard lock(mu_);
    for (auto& [o, t] : cmds_) {
      if (o == op::add) finish(*t, CURLE_ABORTED_BY_CALLBACK, true, false);
    }
    cmds_.clear();
  }

  void apply(op o, std::shared_ptr<curlTransfer> t) {
    switch (o) {
      case op::add: {
        if (t->finished) return;  // canceled before it started
        CURLMcode mc = curl_multi_add_handle(multi_, t->easy);
        if (mc != CURLM_OK) {
          std::snprintf(t->errbuf, sizeof t->errbuf, "%s", curl_multi_strerror(mc));
          finish(*t, CURLE_FAILED_INIT, false, false);
          return;
        }
        active_.emplace(t->easy, std::move(t));
        return;
      }
      case op::unpause:
        if (active_.count(t->easy)) curl_easy_pause(t->easy, CURLPAUSE_CONT);
        return;
      case op::cancel: {
        auto it = active_.find(t->easy);
        if (it != active_.end()) {
          active_.erase(it);
          finish(*t, CURLE_ABORTED_BY_CALLBACK, true);
        } else if (!t->finished) {
          finish(*t, CURLE_ABORTED_BY_CALLBACK, true, false);
        }
        return;
      }
    }
  }

  // Ends a transfer on this thread: takes it out of the multi handle, frees
  // the easy handle (its connection stays in the pool) and wakes the caller.
  void finish(curlTransfer& t, CURLcode code, bool canceled, bool added = true) {
    if (t.easy) {
      long status = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      t.res.status = static_cast<int>(status);
      if (added) curl_multi_remove_handle(multi_, t.easy);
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
    if (wakePump) t.space.try_send(error_code{});
    t.done.try_send(error_code{});
  }

  void recycle(CURL* e) {
    curl_easy_reset(e);
    std::lock_guard lock(spareMu_);
    if (spare_.size() < kSpareLimit) {
      spare_.push_back(e);
      return;
    }
    curl_easy_cleanup(e);
  }

  static constexpr size_t kSpareLimit = 64;
  CURLM* multi_ = nullptr;
  std::mutex spareMu_;
  std::vector<CURL*> spare_;
  std::mutex mu_;
  std::vector<std::pair<op, std::shared_ptr<curlTransfer>>> cmds_;
  bool stop_ = false;
  std::unordered_map<CURL*, std::shared_ptr<curlTransfer>> active_;  // engine thread only
  std::thread thread_;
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
    if (t->lastStatus >= 200) t->headerDone = true;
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
  if (wakePump) t->space.try_send(error_code{});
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
    auto fail = [&](std::string detail, base::ErrorKind kind) {
      return base::Fail(fmt::format("{} {}: {}", req.method, base::quote(redactTarget(req.url)), detail), kind);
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

    CURL* e = t->easy = engine_->takeEasy();
    if (!e) co_return fail("cannot create a curl handle", base::ErrorKind::Generic);
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms > 0 ? ms : 0));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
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
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(hasBody ? length : 0));
    }
    if (!hasBody) t->eof = true;

    for (const auto& [name, value] : req.headers) {
      // "Name:" would tell curl to drop the header; "Name;" sends it empty.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      t->headers = curl_slist_append(t->headers, line.c_str());
    }
    // curl's own defaults, which the gateway must not see.
    for (const char* drop : {"Accept:", "Expect:"}) t->headers = curl_slist_append(t->headers, drop);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

    engine_->submit(t);

    if (hasBody) {
      auto first = co_await (pump(t, req.body) || waitDone(t));
      if (first.index() == 0) {
        base::Result<> pumped = std::get<0>(std::move(first));
        if (!pumped) {
          engine_->cancel(t);
          co_return base::Fail(base::Wrap(fmt::format("{} {}: reading the request body", req.method,
                                                      base::quote(redactTarget(req.url))),
                                          pumped.error()));
        }
        if (error_code ec = co_await waitDone(t)) {
          engine_->cancel(t);
          co_return fail("request canceled", base::ErrorKind::Canceled);
        }
      } else if (std::get<1>(first)) {
        engine_->cancel(t);
        co_return fail("request canceled", base::ErrorKind::Canceled);
      }
    } else if (error_code ec = co_await waitDone(t)) {
      engine_->cancel(t);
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
        t->res.bodyError = base::Error(fmt::format("{} {}: {}", req.method, base::quote(redactTarget(req.url)), detail), kind);
        co_return std::move(t->res);
      }
      co_return fail(detail, kind);
    }
    co_return std::move(t->res);
  }

 private:
  // Wait for the engine to finish the transfer; an error only when the
  // awaiting coroutine was cancelled.
  static asio::awaitable<error_code> waitDone(std::shared_ptr<curlTransfer> t) {
    auto [ec] = co_await t->done.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  // Feeds the browser's body to curl as it arrives, keeping at most about
  // kMaxBuffered bytes in memory.
  asio::awaitable<base::Result<>> pump(std::shared_ptr<curlTransfer> t, http::Body* body) {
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
      if (resume) engine_->unpause(t);
      if (t->eof) co_return base::Result<>{};
      if (wait) {
        auto [ec] = co_await t->space.async_receive(asio::as_tuple(asio::use_awaitable));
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
      if (resume) engine_->unpause(t);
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

}  // namespace uiserver
