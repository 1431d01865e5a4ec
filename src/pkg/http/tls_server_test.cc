// The HTTPS listener over real loopback sockets: real TLS handshakes from an
// OpenSSL client in the test thread, HTTP/2 from the nghttp and curl command
// line clients, against a server on its own io_context threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "ds/test_certs.h"
#include "http/tls_server.h"

// Client options are written as designated initializers naming only what a
// case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace http {
namespace {

using namespace std::chrono_literals;
// Awaits with this token yield a tuple holding the error code instead of throwing.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Adapts any callable returning an awaitable, taking (ResponseWriter&, Request&), into a Handler.
template <class F>
class FnHandler : public Handler {
 public:
  explicit FnHandler(F f) : f_(std::move(f)) {}
  asio::awaitable<void> serve(ResponseWriter& w, Request& r) override { co_await f_(w, r); }

 private:
  F f_;
};
template <class F>
std::shared_ptr<Handler> fn(F f) {
  return std::make_shared<FnHandler<F>>(std::move(f));
}

// A TLS server on a loopback ephemeral port, running on its own threads for the duration of one
// test.
class RunningTls {
 public:
  // threads == 1 runs the server as a one-core process does: an io_context
  // made for one thread, where connections run without strands.
  RunningTls(std::shared_ptr<Handler> h, TlsConfigHook hook, ServerOptions o = {}, int threads = 2)
      : io_(threads == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT) {
    // Port 0 lets the kernel pick the port, and port() reports the bound one.
    o.address = "127.0.0.1:0";
    server_ = newTlsServer(io_.get_executor(), o, std::move(h), std::move(hook));
    auto r = server_->listen();
    // A failed listen is reported but construction goes on, so the test fails instead of aborting.
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    // `served_` is fulfilled when serve() returns; shutdown() waits on it.
    asio::co_spawn(io_, server_->serve(), [this](std::exception_ptr, base::Result<> r) { served_.set_value(r); });
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Runs a graceful shutdown with a 2s limit unless the test already did one, then stops the
  // io_context and joins its threads.
  ~RunningTls() {
    if (!stopped_) shutdown(2s);
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return server_->port(); }
  // Blocks the test thread until the server's shutdown coroutine finishes, then until serve() has
  // returned. `stopped_` keeps the destructor from running it a second time.
  base::Result<> shutdown(base::Duration limit) {
    stopped_ = true;
    std::promise<base::Result<>> done;
    asio::co_spawn(io_, server_->shutdown(limit), [&](std::exception_ptr, base::Result<> r) { done.set_value(r); });
    auto r = done.get_future().get();
    served_.get_future().get();
    return r;
  }

 private:
  asio::io_context io_;
  std::unique_ptr<Server> server_;
  std::promise<base::Result<>> served_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// A key-pair context with the given version range and optional TLS 1.2 cipher list. The defaults
// give TLS 1.3 with no upper bound, as maxV 0 means none.
TlsContext contextFor(const ds::testcerts::Material& m, int minV = TLS1_3_VERSION, int maxV = 0,
                      const char* ciphers = nullptr) {
  auto ctx = newKeyPairContext(m.certPEM, m.keyPEM);
  EXPECT_TRUE(ctx);
  SSL_CTX_set_min_proto_version(ctx->get(), minV);
  SSL_CTX_set_max_proto_version(ctx->get(), maxV);
  if (ciphers) SSL_CTX_set_cipher_list(ctx->get(), ciphers);
  return *ctx;
}

// Fields left out keep their defaults: no SNI, no ALPN, TLS 1.2 and up, the library's cipher list,
// no request.
struct ClientOpts {
  std::string sni;
  std::string alpn;  // wire form
  int minV = TLS1_2_VERSION;
  int maxV = 0;
  const char* ciphers = nullptr;
  std::string request;  // sent after the handshake; the answer is read to the end
  int pauseMs = 0;      // before reading the answer, so the server's sends back up
  int rcvBuf = 0;       // the client's receive buffer, when set
};

// `ok` is true only when the handshake succeeded; every other field is filled from that session.
struct ClientResult {
  bool ok = false;
  std::string cn;
  int version = 0;
  std::string cipher;
  std::string alpn;
  std::string answer;
};

// A blocking client on the calling thread, using a plain socket and a fresh SSL_CTX per call.
ClientResult tlsConnect(uint16_t port, const ClientOpts& o) {
  ClientResult res;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The receive buffer is set before connect so it shapes the window the server sees.
  if (o.rcvBuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &o.rcvBuf, sizeof o.rcvBuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return res;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Level 0 lifts the library's minimum key and suite strength checks, so the chosen suites and
  // test certificates are accepted as configured.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, o.minV);
  SSL_CTX_set_max_proto_version(ctx, o.maxV);
  if (o.ciphers) SSL_CTX_set_cipher_list(ctx, o.ciphers);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (!o.sni.empty()) SSL_set_tlsext_host_name(ssl, o.sni.c_str());
  if (!o.alpn.empty()) {
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(o.alpn.data()),
                        static_cast<unsigned>(o.alpn.size()));
  }
  if (SSL_connect(ssl) == 1) {
    res.ok = true;
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      char buf[256] = {0};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
      res.cn = buf;
      X509_free(peer);
    }
    res.version = SSL_version(ssl);
    res.cipher = SSL_get_cipher_name(ssl);
    const unsigned char* p = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl, &p, &len);
    // A null `p` means the server selected no protocol, which leaves `alpn` empty.
    res.alpn.assign(reinterpret_cast<const char*>(p), p ? len : 0);
    if (!o.request.empty()) {
      // The whole request goes out in one blocking SSL_write. The read loop then runs until the
      // server closes, so requests must end with "Connection: close".
      SSL_write(ssl, o.request.data(), static_cast<int>(o.request.size()));
      if (o.pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.pauseMs));
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) res.answer.append(buf, static_cast<size_t>(n));
    }
  }
  // Clears whatever the failed or finished session left on this thread's OpenSSL error queue
  // before the next connection.
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return res;
}

// Runs a shell command and returns its stdout and stderr together; an empty string if popen fails.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Each certificate is made once per process and shared by every test.
const ds::testcerts::Material& certA() {
  static auto m = ds::testcerts::make("A");
  return m;
}
const ds::testcerts::Material& certB() {
  static auto m = ds::testcerts::make("B");
  return m;
}

// Reports what the server saw: protoMajor (1 or 2), the tls flag as 0 or 1, the SNI name, Host and
// path.
std::shared_ptr<Handler> echoInfo() {
  return fn([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    std::string body = "proto=" + std::to_string(r.protoMajor) + " tls=" + std::to_string(r.tls) +
                       " sni=" + r.serverName + " host=" + r.host + " path=" + r.path;
    w.header().set("Content-Type", "text/plain");
    co_await w.write(body);
  });
}

TEST(TlsServer, HookChoosesContextVersionsAndCiphers) {
  std::mutex mu;
  std::vector<std::string> asked;
  auto a = contextFor(certA());
  auto b = contextFor(certB(), TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256");
  // The hook runs on server threads, hence the mutex. "a.test" and no SNI get A, "b.test" gets B,
  // and any other name is refused.
  RunningTls srv(echoInfo(), [&](std::string_view name) -> TlsContext {
    std::lock_guard lock(mu);
    asked.emplace_back(name);
    if (name == "a.test" || name.empty()) return a;
    if (name == "b.test") return b;
    return nullptr;
  });

  auto ra = tlsConnect(srv.port(), {.sni = "a.test"});
  EXPECT_TRUE(ra.ok);
  EXPECT_EQ(ra.cn, "A");
  // A's context is TLS 1.3 only, so a client allowing 1.2 and up still gets 1.3.
  EXPECT_EQ(ra.version, TLS1_3_VERSION);

  auto rb = tlsConnect(srv.port(), {.sni = "b.test"});
  EXPECT_TRUE(rb.ok);
  EXPECT_EQ(rb.cn, "B");
  EXPECT_EQ(rb.version, TLS1_2_VERSION);
  // B allows only TLS 1.2 and one suite. Getting exactly these shows that onClientHello copied the
  // range and cipher list onto the connection.
  EXPECT_EQ(rb.cipher, "ECDHE-ECDSA-AES128-GCM-SHA256");

  // A TLS 1.2 suite the context does not list, or TLS 1.2 towards a 1.3-only context: refused.
  EXPECT_FALSE(tlsConnect(srv.port(), {.sni = "b.test", .maxV = TLS1_2_VERSION,
                                       .ciphers = "ECDHE-ECDSA-AES256-GCM-SHA384"})
                   .ok);
  // Client capped at TLS 1.2 against A's 1.3-only range.
  EXPECT_FALSE(tlsConnect(srv.port(), {.sni = "a.test", .maxV = TLS1_2_VERSION}).ok);
  // No context for the name: refused. No SNI: the hook hears "".
  EXPECT_FALSE(tlsConnect(srv.port(), {.sni = "c.test"}).ok);
  auto none = tlsConnect(srv.port(), {});
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.cn, "A");
  std::lock_guard lock(mu);
  // One hook call per handshake in connection order, including the refused ones.
  EXPECT_EQ(asked, (std::vector<std::string>{"a.test", "b.test", "b.test", "a.test", "c.test", ""}));
}

TEST(TlsServer, AlpnAndHttp1OverTls) {
  auto a = contextFor(certA());
  RunningTls srv(echoInfo(), [&](std::string_view) { return a; });
  // ALPN wire form prefixes each name with its length byte: "\x02h2" + "\x08http/1.1" is 3 + 9 =
  // 12 bytes. The server takes h2, its first preference.
  EXPECT_EQ(tlsConnect(srv.port(), {.sni = "a.test", .alpn = std::string("\x02h2\x08http/1.1", 12)}).alpn, "h2");
  EXPECT_EQ(tlsConnect(srv.port(), {.sni = "a.test", .alpn = std::string("\x08http/1.1", 9)}).alpn, "http/1.1");
  // The client offers protocols but none the server knows, so it is refused with
  // no_application_protocol.
  EXPECT_FALSE(tlsConnect(srv.port(), {.sni = "a.test", .alpn = std::string("\x06spdy/3", 7)}).ok);
  auto r = tlsConnect(srv.port(), {.sni = "a.test",
                                   .alpn = std::string("\x08http/1.1", 9),
                                   .request = "GET /x?q=1 HTTP/1.1\r\nHost: h.test\r\nConnection: close\r\n\r\n"});
  EXPECT_EQ(r.alpn, "http/1.1");
  EXPECT_NE(r.answer.find("HTTP/1.1 200 OK"), std::string::npos) << r.answer;
  EXPECT_NE(r.answer.find("proto=1 tls=1 sni=a.test host=h.test path=/x"), std::string::npos) << r.answer;
  // Without ALPN the client gets HTTP/1.1, and keep-alive works with pipelined requests.
  auto two = tlsConnect(srv.port(), {.sni = "a.test",
                                     .request = "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n"
                                                "Connection: close\r\n\r\n"});
  EXPECT_NE(two.answer.find("path=/1"), std::string::npos) << two.answer;
  EXPECT_NE(two.answer.find("path=/2"), std::string::npos) << two.answer;
}

// The stream under every HTTPS connection: bodies far larger than the
// socket buffers both ways, with a client that reads late so the server's
// sends wait for room; records must arrive complete and in order. On one
// thread, as a one-core server runs.
TEST(TlsServer, LargeBodiesBothWaysWithALateReader) {
  auto a = contextFor(certA());
  // 6 << 20 = 6291456 response bytes after the summary line.
  constexpr size_t kOut = 6 << 20;
  // The pattern shifts every 4093 bytes, so a dropped, repeated or reordered chunk shows as a
  // mismatch. Example: i=0 gives 'a', i=1 gives 'h'.
  auto pattern = [](size_t i) { return static_cast<char>('a' + (i * 7 + i / 4093) % 26); };
  RunningTls srv(fn([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
                   uint64_t got = 0, sum = 0;
                   std::vector<char> buf(50000);
                   for (;;) {
                     auto n = co_await r.body->read(buf);
                     if (!n || *n == 0) break;
                     for (size_t i = 0; i < *n; ++i) sum += static_cast<unsigned char>(buf[i]);
                     got += *n;
                   }
                   std::string head = "got=" + std::to_string(got) + " sum=" + std::to_string(sum) + "\n";
                   // Content-Length is known up front, so the client reads exactly the summary
                   // line plus kOut bytes.
                   w.header().set("Content-Length", std::to_string(head.size() + kOut));
                   co_await w.write(head);
                   // Pieces of many sizes, some below and some above a record.
                   size_t sent = 0, step = 1;
                   std::string piece;
                   while (sent < kOut) {
                     size_t n = std::min(kOut - sent, step);
                     piece.resize(n);
                     for (size_t i = 0; i < n; ++i) piece[i] = pattern(sent + i);
                     // A failed write means the connection is gone, and the handler ends.
                     if (!co_await w.write(piece)) co_return;
                     sent += n;
                     // Piece sizes run 1, 4, 13, 40, 121, … modulo 70001, mixing sizes below and
                     // above the 16 KiB TLS record limit.
                     step = step * 3 % 70001 + 1;
                   }
                 }),
                 [&](std::string_view) { return a; }, {}, 1);

  // 3 MiB request body with byte i = i*31 mod 251; its byte sum is checked against the server's.
  std::string body(3 << 20, '\0');
  uint64_t sum = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>(i * 31 % 251);
    sum += static_cast<unsigned char>(body[i]);
  }
  auto r = tlsConnect(srv.port(), {.sni = "a.test",
                                   .request = "POST /up HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
                                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                                   .pauseMs = 300,
                                   .rcvBuf = 32 * 1024});
  // The 300ms pause and 32 KiB receive buffer are set above, so the server's sends wait for room
  // while the client is not reading.
  ASSERT_TRUE(r.ok);
  auto start = r.answer.find("\r\n\r\n");
  ASSERT_NE(start, std::string::npos) << r.answer.substr(0, 200);
  std::string want = "got=" + std::to_string(body.size()) + " sum=" + std::to_string(sum) + "\n";
  EXPECT_EQ(r.answer.substr(start + 4, want.size()), want);
  std::string out = r.answer.substr(start + 4 + want.size());
  ASSERT_EQ(out.size(), kOut);
  size_t bad = 0;
  while (bad < kOut && out[bad] == pattern(bad)) ++bad;
  EXPECT_EQ(bad, kOut) << "first wrong byte at " << bad;
}

// Handshakes that go wrong end their connection and nothing else: garbage,
// a client that leaves halfway, one that stays silent past the deadline.
TEST(TlsServer, FailedHandshakesEndOnlyTheirConnection) {
  auto a = contextFor(certA());
  ServerOptions o;
  // As the only positive timeout, this 300ms is the handshake deadline for the silent client
  // below.
  o.readHeaderTimeout = std::chrono::milliseconds(300);
  RunningTls srv(echoInfo(), [&](std::string_view) { return a; }, o, 1);
  // A plain TCP connection with no TLS.
  auto raw = [&]() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(srv.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  // Plain HTTP on the TLS port: the server gives up on it (an alert, then EOF).
  int plain = raw();
  std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(::send(plain, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
  char buf[512];
  ssize_t n;
  // Reads until the server closes; a 0 return is the EOF expected after its alert.
  while ((n = ::recv(plain, buf, sizeof buf, 0)) > 0) {
  }
  EXPECT_EQ(n, 0);
  ::close(plain);
  // The first bytes of a ClientHello, then the client leaves.
  int half = raw();
  ASSERT_EQ(::send(half, "\x16\x03\x01\x02\x00\x01", 6, 0), 6);
  ::close(half);
  // Silence: the deadline closes the connection (the receive timeout only
  // keeps a broken server from hanging the test).
  int silent = raw();
  // 30s only bounds the test; the server should close after its 300ms deadline.
  timeval tv{30, 0};
  ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::recv(silent, buf, sizeof buf, 0), 0);
  ::close(silent);

  // After garbage, an abandoned handshake and a timeout, the single-threaded server still serves a
  // normal request.
  auto ok = tlsConnect(srv.port(), {.sni = "a.test", .request = "GET /after HTTP/1.1\r\nHost: h\r\n"
                                                                "Connection: close\r\n\r\n"});
  EXPECT_NE(ok.answer.find("path=/after"), std::string::npos) << ok.answer;
}

// HTTP/2 through the command-line clients.
class H2 : public ::testing::Test {
 protected:
  std::string curl(uint16_t port, const std::string& args) {
    // -k accepts the test certificate, and --resolve maps a.test to loopback, so SNI and
    // :authority carry a.test.
    return run("curl -sS -k --http2 --resolve a.test:" + std::to_string(port) + ":127.0.0.1 " + args);
  }
  std::string url(uint16_t port, const std::string& path) {
    return "https://a.test:" + std::to_string(port) + path;
  }
};

TEST_F(H2, RequestsStreamsAndBodies) {
  auto a = contextFor(certA());
  std::string big(300000, 'x');
  // 300000 bytes cycling through the alphabet, which the handler writes in 30 pieces of 10000.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  auto handler = fn([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.path == "/echo") {
      // Streams the request body back as it comes.
      std::string total;
      char buf[7000];
      for (;;) {
        auto n = co_await r.body->read(std::span<char>(buf, sizeof buf));
        if (!n || *n == 0) break;
        total.append(buf, *n);
      }
      w.header().set("X-Length", std::to_string(r.body->contentLength()));
      co_await w.write(total);
    } else if (r.path == "/big") {
      for (size_t i = 0; i < big.size(); i += 10000) co_await w.write(std::string_view(big).substr(i, 10000));
    } else if (r.path == "/head") {
      w.header().set("Content-Type", "text/plain");
      co_await w.write("12345");
    } else {
      co_await w.write("proto=" + std::to_string(r.protoMajor) + " method=" + r.method + " host=" + r.host +
                       " cookie=" + std::string(r.headers.value("Cookie")) + " q=" + r.rawQuery);
    }
  });
  // One thread: the HTTP/2 loops and handlers share it without a strand.
  RunningTls srv(handler, [&](std::string_view) { return a; }, {}, 1);
  uint16_t p = srv.port();

  // curl puts the port in :authority, so host includes it.
  EXPECT_EQ(curl(p, "-H 'Cookie: a=1' " + url(p, "/x?y=2")), "proto=2 method=GET host=a.test:" + std::to_string(p) +
                                                                   " cookie=a=1 q=y=2");
  std::string echoed = curl(p, "--data-binary @- " + url(p, "/echo") + " < /dev/null");
  // An empty upload is echoed as an empty body.
  EXPECT_EQ(echoed, "");
  // A body larger than the stream window, streamed both ways.
  std::string file = ds::testcerts::tempDir() + "/body.bin";
  {
    FILE* f = fopen(file.c_str(), "wb");
    std::string payload(3 << 20, 'z');
    fwrite(payload.data(), 1, payload.size(), f);
    fclose(f);
  }
  std::string out = curl(p, "--data-binary @" + file + " -o /dev/null -w '%{http_code} %{size_download}' " +
                                url(p, "/echo"));
  // 3 MiB uploaded and echoed back, compared by curl's downloaded size alone.
  EXPECT_EQ(out, "200 " + std::to_string(3 << 20));
  EXPECT_EQ(curl(p, url(p, "/big")), big);
  std::string head = curl(p, "-I " + url(p, "/head"));
  EXPECT_NE(head.find("HTTP/2 200"), std::string::npos) << head;
  EXPECT_NE(head.find("content-length: 5"), std::string::npos) << head;

  // Many concurrent streams on one connection.
  std::string nv = run("nghttp -n -s -m 40 https://127.0.0.1:" + std::to_string(p) + "/x");
  // nghttp requests the same path 40 times over concurrent streams of one connection.
  EXPECT_EQ(nv.find("error"), std::string::npos) << nv;
  // h2load sends 400 requests over 2 connections with up to 20 concurrent streams each.
  std::string stats = run("h2load -n 400 -c 2 -m 20 https://127.0.0.1:" + std::to_string(p) + "/big");
  EXPECT_NE(stats.find("400 succeeded, 0 failed, 0 errored"), std::string::npos) << stats;
}

TEST_F(H2, ResetAndDisconnectCancelHandlers) {
  auto a = contextFor(certA());
  std::atomic<int> started{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> finished{0};
  auto handler = fn([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    started++;
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(30s);
    auto [ec] = co_await t.async_wait(kAwait);
    // Counted only when the 30s wait was aborted and the request reports its client gone.
    if (ec == asio::error::operation_aborted && r.clientGone()) cancelled++;
    // The handler still runs to its end after cancellation; `finished` counts that.
    co_await w.write("late");
    finished++;
  });
  RunningTls srv(handler, [&](std::string_view) { return a; });
  uint16_t p = srv.port();
  // curl gives up after a second: the connection goes, the handler is cancelled.
  curl(p, "--max-time 1 " + url(p, "/slow"));
  // nghttp with a timeout resets its streams.
  run("timeout 1 nghttp -n -m 3 https://127.0.0.1:" + std::to_string(p) + "/slow");
  // Polls up to 5s for all four handlers to finish.
  for (int i = 0; i < 100 && finished < 4; i++) std::this_thread::sleep_for(50ms);
  // Four requests: one from curl and three from nghttp -m 3.
  EXPECT_EQ(started.load(), 4);
  EXPECT_EQ(cancelled.load(), 4);
  EXPECT_EQ(finished.load(), 4);
}

TEST_F(H2, WriteTimeoutResetsTheStream) {
  auto a = contextFor(certA());
  std::atomic<int> cancelled{0};
  auto handler = fn([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    // /slow outlasts the 300ms write timeout set below; /fast answers at once on the same server.
    t.expires_after(r.path == "/slow" ? 20s : 1ms);
    auto [ec] = co_await t.async_wait(kAwait);
    if (ec == asio::error::operation_aborted && r.clientGone()) cancelled++;
    co_await w.write("answer");
  });
  ServerOptions o;
  o.writeTimeout = 300ms;
  RunningTls srv(handler, [&](std::string_view) { return a; }, o);
  uint16_t p = srv.port();
  std::string out = curl(p, "-w ' %{http_code}' " + url(p, "/slow"));
  // curl reports the stream reset in its output; the status code written by -w follows it.
  EXPECT_NE(out.find("HTTP/2 stream"), std::string::npos) << out;  // curl reports the reset
  EXPECT_EQ(curl(p, url(p, "/fast")), "answer");
  // Polls up to 2s for the slow handler to see the cancellation.
  for (int i = 0; i < 40 && cancelled == 0; i++) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cancelled.load(), 1);
}

TEST_F(H2, GracefulShutdownLetsStreamsFinish) {
  auto a = contextFor(certA());
  std::promise<void> inHandler;
  std::atomic<bool> once{false};
  auto handler = fn([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    // Only the first request fulfils the promise, so shutdown starts while that handler is in its
    // 500ms wait.
    if (!once.exchange(true)) inHandler.set_value();
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(500ms);
    co_await t.async_wait(kAwait);
    co_await w.write("done");
  });
  auto srv = std::make_unique<RunningTls>(handler, [&](std::string_view) { return a; });
  uint16_t p = srv->port();
  auto client = std::async(std::launch::async, [&] { return curl(p, url(p, "/")); });
  inHandler.get_future().wait();
  // A graceful shutdown must succeed within its 5s limit and still let the in-flight stream
  // deliver "done".
  auto r = srv->shutdown(5s);
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(client.get(), "done");
}

}  // namespace
}  // namespace http
