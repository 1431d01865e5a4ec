#include "ui-server/serve.h"

#include <malloc.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "args/getters.h"
#include "base/duration.h"
#include "http/tls_server.h"
#include "log/log.h"
#include "ui-server/acme.h"
#include "ui-server/api.h"
#include "ui-server/chain.h"
#include "ui-server/event.h"
#include "ui-server/guards.h"
#include "ui-server/https.h"
#include "ui-server/nats_client.h"
#include "ui-server/spa.h"
#include "ui-server/sso.h"

namespace uiserver {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr base::Duration kDrainLimit = 10s;

// Threads for the io_context: one per core this process may run on, so a
// server pinned to one core (taskset) runs one thread.
unsigned ioThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The process may have been started with these signals blocked (a parent's
// mask is inherited); the signal watch below must see them.
void unblockShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void logStray(std::exception_ptr e, const char* what) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    ulog::Error("{} ended by an exception: {}", what, x.what());
  } catch (...) {
    ulog::Error("{} ended by an unknown exception", what);
  }
}

using failureQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, base::Result<>)>;

struct servePlan {
  handlerPtr chain;
  std::unique_ptr<http::Server> httpServer;
  std::string httpAddress;
  std::string httpsAddress;
};

// Steps from the signal watch to the return value; runs on the io_context.
asio::awaitable<base::Result<>> runListeners(servePlan& plan, certStore& store) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;

  // Until clear() below, SIGINT and SIGTERM only end the wait; a second one
  // during the drain changes nothing.
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  shutdownContext shutdown(ex);

  // The HTTPS listener runs while the certificate store has something to
  // present; the supervisor stops it once the shutdown context fires.
  auto httpsDone = superviseHTTPS(ex, shutdown, store, plan.chain, plan.httpsAddress);

  // Capacity 1: the listener task can always leave its result and end, even
  // when nobody reads it any more.
  auto failures = std::make_shared<failureQueue>(ex, 1);
  http::Server* server = plan.httpServer.get();
  asio::co_spawn(
      ex,
      [server, failures, address = plan.httpAddress]() -> asio::awaitable<void> {
        ulog::Info("Starting Zelkor Controller Component: ui-server (http) on {}", address);
        base::Result<> r = server->listen();
        if (r) r = co_await server->serve();
        failures->try_send(boost::system::error_code{}, std::move(r));
      },
      [failures](std::exception_ptr e) {
        if (!e) return;
        logStray(e, "HTTP listener");
        failures->try_send(boost::system::error_code{}, base::Fail("HTTP listener ended by an exception"));
      });

  base::Result<> result;
  auto first = co_await (failures->async_receive(kAwait) || signals.async_wait(kAwait));
  if (first.index() == 0) {
    auto [ec, listenerResult] = std::get<0>(std::move(first));
    if (!listenerResult && !listenerResult.error().is(base::ErrorKind::Closed)) {
      result = base::Fail(base::Wrap("server error", listenerResult.error()));
    }
  } else {
    shutdown.fire();
    ulog::Info("Shutdown signal received, draining connections");
    auto drained = co_await server->shutdown(kDrainLimit);
    if (!drained) result = base::Fail(base::Wrap("graceful shutdown failed", drained.error()));
  }

  // Default signal actions from here on: a further signal ends the process.
  boost::system::error_code ignored;
  signals.clear(ignored);
  shutdown.fire();
  co_await httpsDone->wait();
  co_return result;
}

// Keeps up to kTrimThreshold of free heap instead of giving it back to the
// kernel: a proxied answer allocates and frees tens of kilobytes at a time
// (gateway body, curl's buffer, compression), and with glibc's default trim
// threshold (128 KiB) the heap shrank and was faulted in again over and over
// (measured: a fifth of the CPU time of a compressed 20 KB answer). Blocks up
// to kMmapThreshold come from the heap rather than from fresh mappings.
void tuneAllocator() {
  constexpr int kTrimThreshold = 16 << 20;
  constexpr int kMmapThreshold = 1 << 20;
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

}  // namespace

base::Duration writeTimeout() {
  base::Duration w = args::GetWriteTimeout();
  if (w.count() <= 0) return w;
  return std::max(w, args::GetCompileTimeout() + base::Duration(10s));
}

std::string writeTimeoutWarning() {
  base::Duration configured = args::GetWriteTimeout();
  base::Duration effective = writeTimeout();
  if (effective == configured) return {};
  return fmt::format(
      "Using a write-timeout of {} instead of the configured {}, so the api-gw (compile-timeout {}) can answer "
      "before the response deadline",
      base::FormatDuration(effective), base::FormatDuration(configured),
      base::FormatDuration(args::GetCompileTimeout()));
}

http::ServerOptions listenerOptions(std::string address) {
  http::ServerOptions o;
  o.address = std::move(address);
  o.readTimeout = args::GetReadTimeout();
  o.writeTimeout = writeTimeout();
  o.readHeaderTimeout = 10s;
  o.idleTimeout = 120s;
  return o;
}

std::unique_ptr<http::Server> newServer(asio::any_io_executor ex, std::string address,
                                        std::shared_ptr<http::Handler> handler, http::TlsConfigHook tls) {
  if (tls) return http::newTlsServer(std::move(ex), listenerOptions(std::move(address)), std::move(handler), std::move(tls));
  return http::newPlainServer(std::move(ex), listenerOptions(std::move(address)), std::move(handler));
}

std::string listenAddress(const std::string& host, int64_t port) {
  // An IPv6 literal needs brackets, or its last group would read as the port.
  if (host.find(':') != std::string::npos && !host.starts_with("[")) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

base::Result<> serve(certStore& store) {
  unblockShutdownSignals();
  tuneAllocator();
  const unsigned threads = ioThreads();
  auto io = std::make_unique<asio::io_context>(static_cast<int>(threads));
  auto ex = io->get_executor();

  routeHandlers routes;
  auto api = newAPIHandler();
  routes.api = corsWrapper(api);
  auto acme = std::make_shared<acmeStore>();
  routes.acme = acme;
  // The controller connection (none when enable-nats is off) also starts
  // the sign-ins of /sso.
  auto nats = startNATS(*acme, store);
  routes.sso = std::make_shared<ssoHandler>(nats, api);
  routes.spa = std::make_shared<spaHandler>(args::GetStaticPath(), args::GetIndexFile());
  auto mux = newRouteTable(routes);

  servePlan plan;
  auto guard = std::make_shared<csrfGuard>(mux);
  plan.chain = buildChain(
      mux, [](handlerPtr next) { return secureHeaders(std::move(next)); },
      [&guard](handlerPtr next) { return preventCSRF(guard, std::move(next)); });

  if (std::string warning = writeTimeoutWarning(); !warning.empty()) ulog::Warning("{}", warning);

  plan.httpAddress = listenAddress(args::GetHTTPHost(), args::GetHTTPPort());
  plan.httpsAddress = listenAddress(args::GetHTTPHost(), args::GetUIHTTPSPort());
  plan.httpServer = newServer(ex, plan.httpAddress, plan.chain);

  std::promise<base::Result<>> done;
  auto outcome = done.get_future();
  asio::co_spawn(*io, runListeners(plan, store),
                 [&done, &io](std::exception_ptr e, base::Result<> r) {
                   if (e) {
                     logStray(e, "serve");
                     r = base::Fail("serve ended by an exception");
                   }
                   done.set_value(std::move(r));
                   // Whatever is still running (connections abandoned after a
                   // failed drain) ends with the process.
                   io->stop();
                 });

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; i++) pool.emplace_back([&io] { io->run(); });
  io->run();
  for (auto& t : pool) t.join();

  if (nats) nats->stopAndClose();
  return outcome.get();
}

}  // namespace uiserver
