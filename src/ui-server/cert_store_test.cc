/*
 * Tests the certificate store and certConfig through captured log text, the change signal and the
 * contexts handed back, then drives real TLS handshakes through an HTTPS listener that asks the
 * store by server name. Records are built from key pairs made once per process. The tests tell
 * certificates apart by the common name that each context or peer presents. Each test first drains
 * the log capture so that its searches see only its own output.
 */
#include "ui-server/cert_store.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "ds/test_certs.h"
#include "http/tls_server.h"
#include "log/log.h"
#include "log/testing.h"

namespace uiserver {
namespace {


// Installs the capture at debug level and returns it. take() returns only what was written since
// the last take, which is why a test can expect an empty string after a silent call.
ulog::testing::LogCapture& logs() { return ulog::testing::LogCapture::install(ulog::kDebug); }

// Builds a record whose key pair travels in the database details; a test that wants a broken
// record changes the location or the details afterwards.
ds::CertificateTLS record(int64_t id, const std::string& name, const ds::testcerts::Material& m,
                          std::string cn, std::vector<std::string> sans) {
  ds::CertificateTLS c;
  c.ID = id;
  c.Name = name;
  c.CommonName = std::move(cn);
  c.SAN = std::move(sans);
  c.LocationType = ds::CertificateLocation::Database;
  c.LocationDetails = ds::CertificateLocationDetails{ds::DatabaseDetails{m.certPEM, m.keyPEM, true}};
  return c;
}

// The common name of the certificate a context presents ("" for none).
std::string cnOf(const http::TlsContext& ctx) {
  if (!ctx) return "<none>";
  X509* x = SSL_CTX_get0_certificate(ctx.get());
  if (!x) return "";
  char buf[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
  return buf;
}

// Function-local statics: each key pair is generated on first use and then shared by every test.
const ds::testcerts::Material& certA() {
  static auto m = ds::testcerts::make("A");
  return m;
}
const ds::testcerts::Material& certB() {
  static auto m = ds::testcerts::make("B");
  return m;
}
const ds::testcerts::Material& certLocal() {
  static auto m = ds::testcerts::make("local");
  return m;
}

http::TlsContext localContext() {
  // As the local certificate is loaded at start: TLS 1.3 only.
  auto ctx = http::newKeyPairContext(certLocal().certPEM, certLocal().keyPEM);
  EXPECT_TRUE(ctx);
  // The local context starts at TLS 1.3, so a client capped at TLS 1.2 fails whenever the store
  // falls back to it.
  SSL_CTX_set_min_proto_version(ctx->get(), TLS1_3_VERSION);
  return *ctx;
}

TEST(CertStore, SelectsExactThenWildcardThenDefault) {
  logs().take();
  // Before any set() the local context answers every name, and building the store sends no change
  // signal.
  certStore store(localContext());
  EXPECT_TRUE(store.available());
  EXPECT_EQ(cnOf(store.configFor("a.zone.test")), "local");
  EXPECT_FALSE(store.changed().tryTake());

  // A holds a.zone.test and the wildcard. B claims a.zone.test too, but A came first, so the exact
  // names are a.zone.test (A) and b.zone.test (B): two host names, one wildcard, and A as the
  // default.
  store.set({record(1, "A", certA(), "a.zone.test", {"*.zone.test"}),
             record(2, "B", certB(), "a.zone.test", {"b.zone.test"})});
  std::string out = logs().take();
  EXPECT_NE(out.find("Hostname \"a.zone.test\" is covered by more than one certificate, keeping the first"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Serving 2 certificate(s) received from the controller (2 hostname(s), 1 wildcard(s))"),
            std::string::npos)
      << out;
  // One set() leaves one pending signal; the second take finds none.
  EXPECT_TRUE(store.changed().tryTake());
  EXPECT_FALSE(store.changed().tryTake());

  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"a.zone.test", "A"},   {"b.zone.test", "B"},  {"c.zone.test", "A"},   // wildcard
      {"x.y.zone.test", "A"}, {"other.test", "A"},   {"", "A"},              // default
      {"B.ZONE.TEST.", "B"},  {"b.zone.test.", "B"}, {"zone.test", "A"},     {".", "A"},
  };
  // Names match without regard to case or a trailing dot ("B.ZONE.TEST." reaches B). Every other
  // name lands on A, whether through the wildcard or the default; A holds both, so these cases
  // cannot tell the two apart, and the next set does.
  for (const auto& c : cases) EXPECT_EQ(cnOf(store.configFor(c.name)), c.want) << c.name;

  // The wildcard wins over the default, in record order; a later set replaces the whole.
  store.set({record(2, "B", certB(), "b.zone.test", {}), record(1, "A", certA(), "*.zone.test", {})});
  EXPECT_EQ(cnOf(store.configFor("c.zone.test")), "A");
  EXPECT_EQ(cnOf(store.configFor("a.zone.test")), "A");
  EXPECT_EQ(cnOf(store.configFor("other.test")), "B");
}

TEST(CertStore, UnusableListsAndClearing) {
  logs().take();
  certStore store(localContext());
  // Starts from a published set serving A, with its signal and log drained, so the unusable list
  // below can be checked against it.
  store.set({record(1, "A", certA(), "a.test", {})});
  ASSERT_TRUE(store.changed().tryTake());
  logs().take();

  // Three ways a record fails: a disk location, a certificate paired with another certificate's
  // key, and details removed entirely.
  ds::CertificateTLS disk = record(5, "disk", certA(), "d.test", {});
  disk.LocationType = ds::CertificateLocation::Disk;
  ds::CertificateTLS mismatch = record(6, "mismatch", certA(), "m.test", {});
  mismatch.LocationDetails = ds::CertificateLocationDetails{ds::DatabaseDetails{certA().certPEM, certB().keyPEM, true}};
  ds::CertificateTLS empty = record(7, "empty", certA(), "e.test", {});
  empty.LocationDetails.reset();
  store.set({disk, mismatch, empty});
  std::string out = logs().take();
  EXPECT_NE(out.find("Ignoring certificate disk(5): certificate material is missing"), std::string::npos) << out;
  EXPECT_NE(out.find("Ignoring certificate mismatch(6): tls: private key does not match public key"), std::string::npos);
  EXPECT_NE(out.find("Ignoring certificate empty(7): database details not set"), std::string::npos);
  EXPECT_NE(out.find("None of the 3 certificates received from the controller could be used, keeping the previous "
                     "configuration"),
            std::string::npos);
  // A list with no usable record publishes nothing: there is no signal, and A still answers.
  EXPECT_FALSE(store.changed().tryTake());
  EXPECT_EQ(cnOf(store.configFor("a.test")), "A");

  // A broken record beside a good one: the good one serves.
  store.set({mismatch, record(2, "B", certB(), "b.test", {})});
  EXPECT_NE(logs().take().find("Serving 2 certificate(s) received from the controller (1 hostname(s), 0 wildcard(s))"),
            std::string::npos);
  EXPECT_EQ(cnOf(store.configFor("m.test")), "B");
  ASSERT_TRUE(store.changed().tryTake());

  // Clearing a published set logs the fallback and signals, and the local context answers again.
  store.set({});
  EXPECT_NE(logs().take().find(
                "Cleared certificates received from the controller, falling back to local configuration"),
            std::string::npos);
  EXPECT_TRUE(store.changed().tryTake());
  EXPECT_EQ(cnOf(store.configFor("b.test")), "local");

  // Clearing when nothing is set: silent, no signal.
  store.set({});
  EXPECT_EQ(logs().take(), "");
  EXPECT_FALSE(store.changed().tryTake());

  // With no local context the store is unavailable and configFor gives null until a set arrives. A
  // record with no names still becomes the default.
  certStore bare(nullptr);
  EXPECT_FALSE(bare.available());
  EXPECT_EQ(bare.configFor("a.test"), nullptr);
  bare.set({record(1, "A", certA(), "", {})});  // no names: still the default
  EXPECT_TRUE(bare.available());
  EXPECT_EQ(cnOf(bare.configFor("anything.test")), "A");
  bare.set({});
  EXPECT_FALSE(bare.available());
}

// The waker runs on every notify, including the second one that merges into the pending signal, so
// woken reaches 2 while only one signal can be taken. An empty waker stops the calls.
TEST(CertStore, WakerRunsOnNotify) {
  certStore store(nullptr);
  int woken = 0;
  store.changed().setWaker([&] { woken++; });
  store.notify();
  store.notify();
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(store.changed().tryTake());
  EXPECT_FALSE(store.changed().tryTake());
  store.changed().setWaker(nullptr);
  store.notify();
  EXPECT_EQ(woken, 2);
}

TEST(CertConfig, VersionsCiphersAndWarnings) {
  logs().take();
  struct Case {
    std::string min, max;
    std::optional<std::vector<std::string>> suites;
    int wantMin, wantMax;
    bool warnBelow13;
  } cases[] = {
      {"TLSv1.2", "", std::nullopt, TLS1_2_VERSION, TLS1_3_VERSION, true},
      {"TLSv1.0", "", std::nullopt, TLS1_3_VERSION, TLS1_3_VERSION, false},
      {"TLSv1.1", "TLSv1.2", std::nullopt, TLS1_1_VERSION, TLS1_2_VERSION, true},
      {"TLSv1.2", "TLSv1.2", std::vector<std::string>{"bogus"}, TLS1_3_VERSION, TLS1_2_VERSION, true},
      {"TLSv1.2", "", std::vector<std::string>{"TLS_AES_128_GCM_SHA256"}, TLS1_3_VERSION, TLS1_3_VERSION, true},
      {"TLSv1.2", "", std::vector<std::string>{"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"}, TLS1_2_VERSION,
       TLS1_3_VERSION, true},
  };
  // Each case sets only the versions and the cipher list. "TLSv1.1" to "TLSv1.2" keeps that range
  // and gets security level 0. "bogus" or a TLS 1.3 suite alone names nothing below 1.3, so the
  // minimum becomes 1.3 whatever the maximum. "TLSv1.0" gives a TLS 1.3-only context and, unlike
  // the other cases, no warning.
  for (const auto& c : cases) {
    auto rec = record(9, "v", certA(), "v.test", {});
    rec.MinVersion = c.min;
    rec.MaxVersion = c.max;
    rec.CipherSuites = c.suites;
    auto ctx = certConfig(rec);
    ASSERT_TRUE(ctx) << ctx.error().message();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->get()), c.wantMin) << c.min;
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx->get()), c.wantMax) << c.max;
    // Security level 0 exactly when the expected minimum lies below TLS 1.2.
    EXPECT_EQ(SSL_CTX_get_security_level(ctx->get()) == 0, c.wantMin < TLS1_2_VERSION) << c.min;
    std::string out = logs().take();
    EXPECT_EQ(out.find("Certificate v(9) allows TLS below 1.3, which weakens the CSRF protection of the UI") !=
                  std::string::npos,
              c.warnBelow13)
        << c.min << out;
  }
  // The named TLS 1.2 suites are the only ones below 1.3.
  auto rec = record(9, "v", certA(), "v.test", {});
  rec.MinVersion = "TLSv1.2";
  // The unknown "nope" is dropped, and the two TLS 1.2 suites remain in the order given.
  rec.CipherSuites = std::vector<std::string>{"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "nope",
                                              "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"};
  auto ctx = certConfig(rec);
  ASSERT_TRUE(ctx);
  std::vector<std::string> below13;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx->get());
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); i++) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
    // TLS 1.3 suites have 0x13 as the high byte of their protocol id; every other suite counts as
    // below 1.3.
    if ((SSL_CIPHER_get_protocol_id(c) >> 8) != 0x13) below13.push_back(SSL_CIPHER_standard_name(c));
  }
  EXPECT_EQ(below13, (std::vector<std::string>{"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
                                               "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"}));
  logs().take();

  // Expired: served, with a warning naming the date in its own zone.
  auto old = record(4, "old", certA(), "old.test", {});
  // An expiry date in the past still yields a context. The warning prints the date in its +02:00
  // zone with the fraction of a second dropped; a date far ahead logs nothing.
  old.NotAfter = *ds::ParseRFC3339("2020-01-02T03:04:05.25+02:00");
  EXPECT_TRUE(certConfig(old));
  EXPECT_NE(logs().take().find("Certificate old(4) expired on 2020-01-02T03:04:05+02:00, serving it anyway"),
            std::string::npos);
  old.NotAfter = *ds::ParseRFC3339("2999-01-02T03:04:05Z");
  EXPECT_TRUE(certConfig(old));
  EXPECT_EQ(logs().take(), "");
}

// ---- real handshakes against the HTTPS listener asking the store

class okHandler : public http::Handler {
 public:
  // Answers every request with "ok"; the tests check only the handshake.
  boost::asio::awaitable<void> serve(http::ResponseWriter& w, http::Request&) override { co_await w.write("ok"); }
};

struct Handshake {
  bool ok = false;
  std::string cn;
  int version = 0;
  std::string cipher;
};

// A TLS client on 127.0.0.1:port offering `sni` (none when empty).
Handshake handshake(uint16_t port, const std::string& sni, int maxVersion = 0, const char* ciphers = nullptr) {
  // The client uses security level 0 and a TLS 1.1 minimum so it can meet B's range. A maxVersion
  // of 0 leaves the library's highest version, and `ciphers` narrows only the TLS 1.2-and-below
  // list. ok stays false when the connect or the handshake fails.
  Handshake h;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
    if (ciphers) SSL_CTX_set_cipher_list(ctx, ciphers);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // An empty name sends no extension at all, so the server sees a handshake without a server
    // name.
    if (!sni.empty()) SSL_set_tlsext_host_name(ssl, sni.c_str());
    if (SSL_connect(ssl) == 1) {
      h.ok = true;
      X509* peer = SSL_get1_peer_certificate(ssl);
      char buf[256] = {0};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
      h.cn = buf;
      X509_free(peer);
      h.version = SSL_version(ssl);
      h.cipher = SSL_get_cipher_name(ssl);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  ::close(fd);
  return h;
}

TEST(CertStore, RealHandshakesChooseByServerName) {
  certStore store(localContext());
  // B holds b.zone.test and B2.zone.test exactly and serves TLS 1.1 to 1.2 with one suite; A keeps
  // *.zone.test and is the default.
  auto b = record(2, "B", certB(), "b.zone.test", {"B2.zone.test"});
  b.MinVersion = "TLSv1.1";
  b.MaxVersion = "TLSv1.2";
  b.CipherSuites = std::vector<std::string>{"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"};
  store.set({record(1, "A", certA(), "a.zone.test", {"*.zone.test"}), b});

  boost::asio::io_context io;
  http::ServerOptions o;
  // Port 0 lets the system pick a free port, which is read back after listen().
  o.address = "127.0.0.1:0";
  auto server = http::newTlsServer(io.get_executor(), o, std::make_shared<okHandler>(), store.hook());
  ASSERT_TRUE(server->listen());
  std::promise<void> served;
  boost::asio::co_spawn(io, server->serve(), [&](std::exception_ptr, base::Result<>) { served.set_value(); });
  std::thread t([&] { io.run(); });
  uint16_t port = server->port();

  struct Case {
    std::string sni;
    std::string cn;
  } cases[] = {
      {"a.zone.test", "A"},  {"b.zone.test", "B"},   {"B.Zone.TEST", "B"},    {"b.zone.test.", "B"},
      {"b2.zone.test", "B"}, {"c.zone.test", "A"},   {"x.y.zone.test", "A"}, {"other.test", "A"},
      {"", "A"},
  };
  for (const auto& c : cases) {
    auto h = handshake(port, c.sni);
    EXPECT_TRUE(h.ok) << c.sni;
    // "b2.zone.test" reaches B's "B2.zone.test", so stored names also match without regard to
    // case.
    EXPECT_EQ(h.cn, c.cn) << c.sni;
  }
  // B serves TLS 1.1 and 1.2 only, with its one TLS 1.2 suite.
  EXPECT_EQ(handshake(port, "a.zone.test").version, TLS1_3_VERSION);
  auto b12 = handshake(port, "b.zone.test");
  EXPECT_EQ(b12.version, TLS1_2_VERSION);
  EXPECT_EQ(b12.cipher, "ECDHE-ECDSA-AES256-SHA");
  // A client capped at TLS 1.1 still completes with B, whose context has security level 0.
  EXPECT_EQ(handshake(port, "b.zone.test", TLS1_1_VERSION).version, TLS1_1_VERSION);
  // A TLS 1.2 handshake that shares no suite with B's single suite fails.
  EXPECT_FALSE(handshake(port, "b.zone.test", 0, "ECDHE-ECDSA-AES128-GCM-SHA256").ok);
  // A's context, given no versions, refuses a client capped at TLS 1.2.
  EXPECT_FALSE(handshake(port, "a.zone.test", TLS1_2_VERSION).ok);

  // Cleared: the local certificate for every name.
  store.set({});
  EXPECT_EQ(handshake(port, "b.zone.test").cn, "local");
  // The local context is TLS 1.3 only, so the capped client now fails for B's name too.
  EXPECT_EQ(handshake(port, "b.zone.test", TLS1_2_VERSION).ok, false);

  // Shuts down with a 2 s grace and waits for both the shutdown and serve() to finish before
  // stopping the loop and joining its thread.
  std::promise<void> stopped;
  boost::asio::co_spawn(io, server->shutdown(std::chrono::seconds(2)),
                        [&](std::exception_ptr, base::Result<>) { stopped.set_value(); });
  stopped.get_future().wait();
  served.get_future().wait();
  io.stop();
  t.join();
}

}  // namespace
}  // namespace uiserver
