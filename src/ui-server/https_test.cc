/*
 * Tests superviseHTTPS end to end. Each test builds a certStore and a Supervised fixture, which
 * runs the supervisor on its own io_context with two threads and a listener factory that counts
 * every listener it builds. The test then changes the store with set() or notify(). It checks
 * three things: the log lines, how many listeners were built, and the common name a real TLS
 * client sees on the port. Shutdown goes through finish(), which fires the shutdown context and
 * waits for the supervisor's completion queue.
 */
#include "ui-server/https.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "ds/test_certs.h"
#include "http/tls_server.h"
#include "log/log.h"
#include "log/testing.h"

namespace uiserver {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;


// Every call goes through LogCapture::install at debug level; the tests read and clear log text
// through the capture it returns.
ulog::testing::LogCapture& logs() { return ulog::testing::LogCapture::install(ulog::kDebug); }

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // The search resumes one character past each hit, so overlapping matches count: "aa" in "aaa"
  // gives 2.
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

// Waits (bounded) until the log holds `needle` `times` times.
bool waitLog(const std::string& needle, size_t times = 1) {
  // At most 200 checks 20 ms apart, about 4 s, before giving up.
  for (int i = 0; i < 200; i++) {
    if (count(logs().text(), needle) >= times) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class okHandler : public http::Handler {
 public:
  asio::awaitable<void> serve(http::ResponseWriter& w, http::Request&) override { co_await w.write("ok"); }
};

// The CommonName "ctl.test" matches the server name that presented() sends in its handshake.
ds::CertificateTLS record(const ds::testcerts::Material& m) {
  ds::CertificateTLS c;
  c.ID = 1;
  c.Name = "ctl";
  c.CommonName = "ctl.test";
  c.LocationType = ds::CertificateLocation::Database;
  c.LocationDetails = ds::CertificateLocationDetails{ds::DatabaseDetails{m.certPEM, m.keyPEM, true}};
  return c;
}

// Function-local statics make each key pair once per process and share it across all tests.
const ds::testcerts::Material& certCtl() {
  static auto m = ds::testcerts::make("ctl");
  return m;
}
const ds::testcerts::Material& certLocal() {
  static auto m = ds::testcerts::make("local");
  return m;
}

// The common name presented on `port`, "" when no TLS server answers there.
std::string presented(uint16_t port) {
  // Returns "" when connect fails (nothing listening) or the handshake fails; otherwise the
  // subject common name of the peer certificate. The socket is closed on every path.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string cn;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "ctl.test");
    if (SSL_connect(ssl) == 1) {
      X509* peer = SSL_get1_peer_certificate(ssl);
      char buf[256] = {0};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
      cn = buf;
      X509_free(peer);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  ::close(fd);
  return cn;
}

// Binding to port 0 lets the kernel pick a free loopback port; the socket is closed again and only
// the number is kept for the supervisor.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The supervisor on its own io_context, with listeners built by a test
// factory on a fixed address.
class Supervised {
 public:
  // The factory ignores listener options and uses only the address it is given, and it counts each
  // listener in built_.
  Supervised(certStore& store, std::string address)
      : work_(asio::make_work_guard(io_)), shutdown_(io_.get_executor()), address_(std::move(address)) {
    auto ex = io_.get_executor();
    done_ = superviseHTTPS(ex, shutdown_, store, std::make_shared<okHandler>(), address_,
                           [ex, this](const std::string& addr, http::TlsConfigHook hook) {
                             built_++;
                             http::ServerOptions o;
                             o.address = addr;
                             return http::newTlsServer(ex, o, std::make_shared<okHandler>(), std::move(hook));
                           });
    // Two threads run io_, so the supervisor, listeners and factory can run concurrently with each
    // other and with the test thread.
    for (int i = 0; i < 2; i++) threads_.emplace_back([this] { io_.run(); });
  }
  ~Supervised() {
    // finish() runs before the work guard is dropped and io_ is stopped, so the supervisor can
    // complete while the threads still run.
    finish();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // Fires the shutdown context and waits for the completion queue.
  void finish() {
    // Makes finish() idempotent, so the destructor after an explicit finish() does not fire
    // shutdown twice.
    if (finished_) return;
    finished_ = true;
    shutdown_.fire();
    std::promise<void> p;
    // done_ is awaited in a coroutine on io_; the promise is set whether it ends normally or by
    // exception. The 15 s bound exceeds the supervisor's 10 s graceful stop.
    asio::co_spawn(io_, [this]() -> asio::awaitable<void> { co_await done_->wait(); },
                   [&](std::exception_ptr) { p.set_value(); });
    ASSERT_EQ(p.get_future().wait_for(15s), std::future_status::ready) << logs().text();
  }
  const std::string& address() const { return address_; }
  int built() const { return built_; }

 private:
  asio::io_context io_;
  // The io_context may run out of work between two steps of a test.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  shutdownContext shutdown_;
  std::string address_;
  std::shared_ptr<completionQueue> done_;
  std::vector<std::thread> threads_;
  // Atomic because the factory increments it on io threads while the test thread reads it.
  std::atomic<int> built_{0};
  bool finished_ = false;
};

// With an empty store nothing is built, a controller set starts one listener, a repeated set keeps
// it, and an empty set stops it.
TEST(SuperviseHTTPS, FollowsTheControllerSet) {
  logs().clear();
  certStore store(nullptr);
  uint16_t port = freePort();
  Supervised sup(store, "127.0.0.1:" + std::to_string(port));
  // Gives the supervisor time to start a listener wrongly before checking that none exists.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sup.built(), 0);
  EXPECT_EQ(presented(port), "");

  store.set({record(certCtl())});
  ASSERT_TRUE(waitLog("Starting ui-server (https) on " + sup.address()));
  // The start log line can come before the listener accepts, so the handshake is polled up to 100
  // times 20 ms apart.
  for (int i = 0; i < 100 && presented(port).empty(); i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(presented(port), "ctl");

  // Another set: the same listener goes on.
  store.set({record(certCtl())});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sup.built(), 1);
  EXPECT_EQ(count(logs().text(), "Starting ui-server (https)"), 1u);

  store.set({});
  ASSERT_TRUE(waitLog("Stopping ui-server (https) on " + sup.address() + ": no certificates left to serve"));
  for (int i = 0; i < 100 && !presented(port).empty(); i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(presented(port), "");

  // Shutdown with no listener running: no stop line, the completion comes.
  logs().clear();
  sup.finish();
  EXPECT_EQ(count(logs().text(), "Stopping ui-server (https)"), 0u);
}

// Shutdown with no certificates ever available must complete without building a listener or
// logging any supervisor line.
TEST(SuperviseHTTPS, ShutdownWhileIdle) {
  logs().clear();
  certStore store(nullptr);
  Supervised sup(store, "127.0.0.1:" + std::to_string(freePort()));
  std::this_thread::sleep_for(100ms);
  sup.finish();
  EXPECT_EQ(sup.built(), 0);
  EXPECT_EQ(count(logs().text(), "ui-server (https)"), 0u);
}

// The local certificate makes the store non-empty from the start, so the listener starts without
// any set(). A controller set then changes what is presented without building a new listener.
TEST(SuperviseHTTPS, LocalCertificateAndShutdown) {
  logs().clear();
  auto local = http::newKeyPairContext(certLocal().certPEM, certLocal().keyPEM);
  ASSERT_TRUE(local);
  certStore store(*local);
  uint16_t port = freePort();
  Supervised sup(store, "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(waitLog("Starting ui-server (https) on " + sup.address()));
  for (int i = 0; i < 100 && presented(port).empty(); i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(presented(port), "local");
  store.set({record(certCtl())});
  for (int i = 0; i < 100 && presented(port) != "ctl"; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(presented(port), "ctl");
  // Clearing the controller set falls back to the local certificate; the listener stays.
  store.set({});
  // No polling: configuration is taken per handshake, so the very next handshake must already fall
  // back to the local certificate.
  EXPECT_EQ(presented(port), "local");
  sup.finish();
  EXPECT_EQ(count(logs().text(), "Stopping ui-server (https) on " + sup.address() + ": shutting down"), 1u);
  EXPECT_EQ(count(logs().text(), "Stopping ui-server (https)"), 1u);
  EXPECT_EQ(sup.built(), 1);
}

// A socket listening on the chosen port makes the listener fail. The supervisor logs the failure
// and builds again only after store.notify(). Once the blocker is closed, the next notify serves
// normally.
TEST(SuperviseHTTPS, PortInUseIsNotRetriedUntilAChange) {
  logs().clear();
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  auto local = http::newKeyPairContext(certLocal().certPEM, certLocal().keyPEM);
  certStore store(*local);
  Supervised sup(store, address);
  // The listener's error text is expected to begin with "listen tcp <address>".
  ASSERT_TRUE(waitLog("HTTPS listener on " + address + " stopped: listen tcp " + address));
  // After 200 ms built() must still be 1, showing that a failed listener is not retried without a
  // change.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sup.built(), 1);
  store.notify();
  ASSERT_TRUE(waitLog("HTTPS listener on " + address + " stopped:", 2));
  EXPECT_EQ(sup.built(), 2);
  ::close(blocker);
  store.notify();
  for (int i = 0; i < 100 && presented(ntohs(a.sin_port)).empty(); i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(presented(ntohs(a.sin_port)), "local");
  sup.finish();
  EXPECT_NE(logs().text().find("Stopping ui-server (https) on " + address + ": shutting down"), std::string::npos);
}

}  // namespace
}  // namespace uiserver
