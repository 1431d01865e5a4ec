/*
 * Keeps an HTTPS listener running while the certificate store has certificates, and stops it when
 * they run out or at shutdown. superviseHTTPS creates a supervisor whose run coroutine owns all
 * state on one strand. run sleeps on a timer that the store's change waker, the listener task's
 * end and the shutdown watch cancel to wake it. Each listener gets a generation number, so a late
 * end report from a discarded listener is ignored. The returned completionQueue fires once run has
 * finished and the store's waker has been cleared.
 */
#include "ui-server/https.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/tls_server.h"
#include "log/log.h"
#include "ui-server/serve.h"

namespace uiserver {

namespace asio = boost::asio;

namespace {

// as_tuple reports a cancelled wait as a value instead of throwing, which every wait on the wake
// timer relies on.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kStopLimit = std::chrono::seconds(10);

// Rethrows only to read the message; a null pointer means normal completion and logs nothing.
void logStray(std::exception_ptr e, const char* what) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    ulog::Error("{} failed: {}", what, x.what());
  } catch (...) {
    ulog::Error("{} failed", what);
  }
}

// The supervisor's state lives on one strand; the store's change signal, the
// listener task's end and the shutdown context wake it through `wake_`.
class supervisor : public std::enable_shared_from_this<supervisor> {
 public:
  // wake_ is bound to the strand and set to the largest time point, so a wait on it ends in
  // practice only when it is cancelled.
  supervisor(asio::any_io_executor ex, certStore& store, std::shared_ptr<http::Handler> handler, std::string address,
             httpsServerFactory make)
      : ex_(ex),
        strand_(asio::make_strand(ex)),
        wake_(strand_, std::chrono::steady_clock::time_point::max()),
        store_(store),
        handler_(std::move(handler)),
        address_(std::move(address)),
        make_(std::move(make)) {}

  asio::strand<asio::any_io_executor>& strand() { return strand_; }

  // Runs on the strand.
  void wakeUp() { wake_.cancel(); }
  // Sets the flag before waking, so the loop sees it on its next check.
  void shutdownSeen() {
    shutdown_ = true;
    wakeUp();
  }

  // Each pass first starts or stops the listener to match the store, then waits. A listener that
  // ended on its own is not restarted until the store signals a change, so one that keeps failing
  // is retried only after a store change.
  asio::awaitable<void> run() {
    for (;;) {
      if (store_.available() && !server_ && !selfEnded_) {
        start();
      } else if (!store_.available() && server_) {
        co_await stop("no certificates left to serve");
      }
      // Wait for a change signal, the listener's end or the shutdown.
      for (;;) {
        // The flags change only on this strand, and the store's waker posts to this strand, so a
        // change arriving after these checks still cancels the wait below. Shutdown is checked
        // first and ends run after stopping.
        if (shutdown_) {
          co_await stop("shutting down");
          co_return;
        }
        // tryTake consumes the signal; clearing selfEnded_ allows restarting a listener that ended
        // by itself.
        if (store_.changed().tryTake()) {
          selfEnded_ = false;
          break;
        }
        // A listener that ended without stop is discarded and marked, so the outer check does not
        // restart it.
        if (server_ && ended_) {
          forget();
          selfEnded_ = true;
          break;
        }
        co_await wake_.async_wait(kAwait);
      }
    }
  }

 private:
  // A null server from the factory is treated as a listener that ended on its own.
  void start() {
    server_ = make_(address_, store_.hook());
    if (!server_) {
      ulog::Error("HTTPS listener on {} stopped: {}", address_, "the TLS context could not be created");
      selfEnded_ = true;
      return;
    }
    ended_ = false;
    // The task carries this generation so its end report can be matched to this listener.
    uint64_t gen = ++gen_;
    // The task holds a raw pointer, so server_ is reset only after the task has reported its end.
    http::Server* server = server_.get();
    auto self = shared_from_this();
    asio::co_spawn(
        ex_,
        [self, server, gen]() -> asio::awaitable<void> {
          ulog::Info("Starting ui-server (https) on {}", self->address_);
          auto r = co_await server->serve();
          if (!r && !r.error().is(base::ErrorKind::Closed)) {
            ulog::Error("HTTPS listener on {} stopped: {}", self->address_, r.error().message());
          }
          // The end is reported through the strand because supervisor state is touched only there.
          asio::post(self->strand_, [self, gen] { self->listenerEnded(gen); });
        },
        [self, gen](std::exception_ptr e) {
          if (!e) return;
          logStray(e, "HTTPS listener");
          asio::post(self->strand_, [self, gen] { self->listenerEnded(gen); });
        });
  }

  // Reports from an older generation are dropped, so a listener discarded earlier cannot mark the
  // current one ended.
  void listenerEnded(uint64_t gen) {
    if (gen != gen_) return;
    ended_ = true;
    wakeUp();
  }

  // Destroys the server and bumps the generation, invalidating any report still on its way.
  void forget() {
    server_.reset();
    ended_ = false;
    ++gen_;
  }

  // Does nothing without a running server. Asks the server to shut down within kStopLimit, then
  // waits until its task has reported its end before forget destroys it, even when shutdown
  // returned an error.
  asio::awaitable<void> stop(const char* reason) {
    if (!server_) co_return;
    ulog::Info("Stopping ui-server (https) on {}: {}", address_, reason);
    auto r = co_await server_->shutdown(kStopLimit);
    if (!r) ulog::Error("Failed to stop the HTTPS listener: {}", r.error().message());
    while (!ended_) co_await wake_.async_wait(kAwait);
    forget();
  }

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer wake_;
  certStore& store_;
  std::shared_ptr<http::Handler> handler_;
  const std::string address_;
  httpsServerFactory make_;
  std::unique_ptr<http::Server> server_;
  // Bumped by start and forget; starts at 0, so the first listener has generation 1.
  uint64_t gen_ = 0;
  bool ended_ = false;      // the running listener's task has ended
  bool selfEnded_ = false;  // it ended without being stopped
  bool shutdown_ = false;
};

}  // namespace

// A missing factory is replaced by one that builds a TLS server on the given address with this
// handler and the store's config hook.
std::shared_ptr<completionQueue> superviseHTTPS(asio::any_io_executor ex, shutdownContext& shutdown, certStore& store,
                                                std::shared_ptr<http::Handler> handler, std::string address,
                                                httpsServerFactory makeServer) {
  if (!makeServer) {
    makeServer = [ex, handler](const std::string& addr, http::TlsConfigHook hook) {
      return http::newTlsServer(ex, listenerOptions(addr), handler, std::move(hook));
    };
  }
  auto done = std::make_shared<completionQueue>(ex);
  auto sup = std::make_shared<supervisor>(ex, store, handler, std::move(address), std::move(makeServer));
  // The waker and the shutdown watch hold only weak references; run's completion handler holds the
  // strong one until run ends.
  std::weak_ptr<supervisor> weak = sup;
  store.changed().setWaker([weak] {
    if (auto s = weak.lock()) asio::post(s->strand(), [s] { s->wakeUp(); });
  });
  asio::co_spawn(
      sup->strand(),
      [&shutdown, weak]() -> asio::awaitable<void> {
        co_await shutdown.wait();
        if (auto s = weak.lock()) asio::post(s->strand(), [s] { s->shutdownSeen(); });
      },
      [](std::exception_ptr e) { logStray(e, "HTTPS shutdown watch"); });
  // When run ends, normally or by exception, the waker is cleared before done fires, so the store
  // stops posting to a finished supervisor.
  asio::co_spawn(sup->strand(), sup->run(), [sup, done, &store](std::exception_ptr e) {
    logStray(e, "HTTPS supervisor");
    store.changed().setWaker(nullptr);
    done->fire();
  });
  return done;
}

}  // namespace uiserver
