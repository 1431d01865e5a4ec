/*
 * Tests the certificate-and-key TLS context builder with P-256 certificates made in memory. The
 * certificates are self-signed, or signed by another pair to form a chain. Their PEM text goes to
 * http::newKeyPairContext, first to check that bad inputs are refused with exact messages. Then a
 * whole handshake runs between an OpenSSL client and the built context over a BIO pair, checking
 * the ALPN choice and how many certificates the server sends. Pair owns the OpenSSL objects, and
 * handshake frees everything it creates before returning.
 */
#include "http/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Owns the key and certificate, so a later pair can be signed with this one's key; the PEM strings
// are copies made at creation.
struct Pair {
  std::string certPem;
  std::string keyPem;
  EVP_PKEY* key = nullptr;  // kept for signing, freed with the pair
  X509* cert = nullptr;
  ~Pair() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

// Takes ownership of a memory BIO: copies its contents into a string and frees it, so the caller
// must not touch the BIO afterwards.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// A P-256 certificate for `cn`, signed by `issuer` (self-signed without one).
std::unique_ptr<Pair> makePair(const std::string& cn, const Pair* issuer = nullptr) {
  auto p = std::make_unique<Pair>();
  p->key = EVP_EC_gen("P-256");
  p->cert = X509_new();
  // The version field is zero-based, so 2 makes an X.509 v3 certificate.
  X509_set_version(p->cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(p->cert), 1);
  // Valid from a minute ago to a day ahead, so a clock step between creation and handshake cannot
  // make it not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(p->cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(p->cert), 86400);
  X509_set_pubkey(p->cert, p->key);
  X509_NAME* name = X509_get_subject_name(p->cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the issuer name is the certificate's own subject and it signs with its own
  // key; with one, the issuer's key signs, giving a leaf and CA chain.
  X509_set_issuer_name(p->cert, issuer ? X509_get_subject_name(issuer->cert) : name);
  X509_sign(p->cert, issuer ? issuer->key : p->key, EVP_sha256());
  BIO* c = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(c, p->cert);
  p->certPem = bioText(c);
  BIO* k = BIO_new(BIO_s_mem());
  // Written without a cipher, so the context builder can read the key without a passphrase.
  PEM_write_bio_PrivateKey(k, p->key, nullptr, nullptr, 0, nullptr, nullptr);
  p->keyPem = bioText(k);
  return p;
}

// The same key under AES-128-CBC with a passphrase; the builder is expected to report it as no key
// at all.
std::string encryptedKey(const Pair& p) {
  BIO* k = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(k, p.key, EVP_aes_128_cbc(), nullptr, 0, nullptr, const_cast<char*>("secret"));
  return bioText(k);
}

struct Handshake {
  bool ok = false;
  std::string alpn;
  int chainLength = 0;
};

// A whole handshake in memory between `server` and a client offering `alpn`.
Handshake handshake(const http::TlsContext& server, const std::vector<std::string>& alpn) {
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  // The client does not verify; the test inspects the chain it received instead.
  SSL_CTX_set_verify(cctx, SSL_VERIFY_NONE, nullptr);
  std::string wire;
  // ALPN wire format, each name preceded by its length byte: {"h2", "http/1.1"} becomes 1+2+1+8 =
  // 12 bytes.
  for (const auto& a : alpn) {
    wire.push_back(static_cast<char>(a.size()));
    wire += a;
  }
  // An empty offer sets no ALPN extension at all, which is the "no ALPN offered" case.
  if (!wire.empty()) {
    SSL_CTX_set_alpn_protos(cctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  SSL* c = SSL_new(cctx);
  SSL* s = SSL_new(server.get());
  BIO *cb = nullptr, *sb = nullptr;
  // Zero sizes take the default buffer size; each side reads what the other wrote, with no
  // sockets.
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  SSL_set_bio(c, cb, cb);
  SSL_set_bio(s, sb, sb);
  SSL_set_connect_state(c);
  SSL_set_accept_state(s);
  Handshake h;
  // Each round lets both sides consume the other's last flight; the bound ends a handshake that
  // stalls instead of looping forever.
  for (int round = 0; round < 20; ++round) {
    int rc = SSL_do_handshake(c);
    int rs = SSL_do_handshake(s);
    if (rc == 1 && rs == 1) {
      h.ok = true;
      break;
    }
    // A side is stuck when it neither finished nor only wants more data, e.g. a server that
    // refused the offered protocols with an alert.
    auto stuck = [](SSL* ssl, int r) {
      int e = SSL_get_error(ssl, r);
      return r != 1 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
    };
    if (stuck(c, rc) || stuck(s, rs)) break;
  }
  // Drops errors a failed handshake queued, so they cannot surface in a later case on this thread.
  ERR_clear_error();
  if (h.ok) {
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(c, &proto, &len);
    h.alpn.assign(reinterpret_cast<const char*>(proto), len);
    // On the client the received chain includes the leaf, so a leaf plus its CA counts 2.
    h.chainLength = sk_X509_num(SSL_get_peer_cert_chain(c));
  }
  SSL_free(c);
  SSL_free(s);
  SSL_CTX_free(cctx);
  return h;
}

// Each bad input must be refused, with exactly the listed message.
TEST(TlsKeyPair, Errors) {
  auto a = makePair("a.example");
  auto b = makePair("b.example");
  struct Case { std::string name, cert, key, error; };
  const Case cases[] = {
      {"no certificate", "junk", a->keyPem, "no certificate found in the certificate PEM data"},
      {"key in place of the certificate", a->keyPem, a->keyPem, "no certificate found in the certificate PEM data"},
      {"no key", a->certPem, "", "no private key found in the key PEM data"},
      {"encrypted key", a->certPem, encryptedKey(*a), "no private key found in the key PEM data"},
      {"key of another certificate", a->certPem, b->keyPem, "private key does not match the certificate"},
  };
  for (const auto& c : cases) {
    auto r = http::newKeyPairContext(c.cert, c.key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

TEST(TlsKeyPair, ServesChainAndChoosesProtocols) {
  auto ca = makePair("Test CA");
  auto leaf = makePair("www.example", ca.get());
  // Leaf then CA in one PEM, so the server sends both.
  auto ctx = http::newKeyPairContext(leaf->certPem + ca->certPem, leaf->keyPem);
  ASSERT_TRUE(ctx) << ctx.error().message();

  struct Case { std::vector<std::string> offer; bool ok; std::string chosen; };
  const Case cases[] = {
      {{"http/1.1", "h2"}, true, "h2"},  // ours is the preference that counts
      {{"h2"}, true, "h2"},
      {{"http/1.1"}, true, "http/1.1"},
      {{}, true, ""},                    // no ALPN offered: served without
      {{"spdy/3", "h3"}, false, ""},     // offered, none of ours: refused
  };
  for (const auto& c : cases) {
    auto h = handshake(*ctx, c.offer);
    // The offer size identifies the failing case in the message.
    EXPECT_EQ(h.ok, c.ok) << c.offer.size();
    EXPECT_EQ(h.alpn, c.chosen);
    if (h.ok) {
      EXPECT_EQ(h.chainLength, 2);
    }
  }
}

}  // namespace
