/*
 * Builds an OpenSSL server context from a PEM certificate chain and private key, and installs ALPN
 * selection. Parsing reads the leaf, then any chain certificates, then the key, and checks that
 * the key matches the leaf before loading all three into a new SSL_CTX. Malformed input is
 * reported as Invalid, while library failures carry the OpenSSL error text. The error queue is
 * cleared along the way so later messages are not stale.
 */
#include "http/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace http {

namespace {

// Deleters let unique_ptr free OpenSSL objects on every early return below.
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// kAlpnProtocols in the wire form: each name behind its length byte.
const std::string& alpnWire() {
  // Built once, on the first call. For example, a two-byte name "xy" becomes the byte 2 followed
  // by "xy".
  static const std::string wire = [] {
    std::string w;
    for (auto p : kAlpnProtocols) {
      w.push_back(static_cast<char>(p.size()));
      w.append(p);
    }
    return w;
  }();
  return wire;
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  const std::string& wire = alpnWire();
  unsigned char* chosen = nullptr;
  unsigned char chosenLen = 0;
  // The server's list is walked in order, and the first name the client also offered is chosen, so
  // server preference wins. With no overlap, the handshake is aborted with a fatal alert.
  if (SSL_select_next_proto(&chosen, &chosenLen, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned int>(wire.size()), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  *outlen = chosenLen;
  return SSL_TLSEXT_ERR_OK;
}

// Keys are never decrypted with a prompt on the terminal.
int noPassword(char*, int, int, void*) { return -1; }

std::string lastSslError() {
  // Reports the most recent error, then empties the whole queue so the next failure starts clean;
  // 0 means nothing was queued.
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

BioPtr memBio(std::string_view data) {
  // A read-only BIO over the caller's bytes without a copy, so the data must outlive the BIO.
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

}  // namespace

void registerAlpn(SSL_CTX* ctx) { SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr); }

base::Result<TlsContext> newKeyPairContext(std::string_view certPem, std::string_view keyPem) {
  // Starts with an empty queue so the check after the chain loop sees only errors from this parse.
  ERR_clear_error();
  BioPtr certBio = memBio(certPem);
  if (!certBio) return base::Fail(lastSslError());
  X509Ptr leaf(PEM_read_bio_X509(certBio.get(), nullptr, noPassword, nullptr));
  if (!leaf) {
    ERR_clear_error();
    return base::Fail("no certificate found in the certificate PEM data", base::ErrorKind::Invalid);
  }
  std::vector<X509Ptr> chain;
  while (X509* next = PEM_read_bio_X509(certBio.get(), nullptr, noPassword, nullptr)) chain.emplace_back(next);
  unsigned long err = ERR_peek_last_error();
  if (err != 0 && ERR_GET_REASON(err) != PEM_R_NO_START_LINE) {
    return base::Fail("bad certificate in the chain: " + lastSslError(), base::ErrorKind::Invalid);
  }
  ERR_clear_error();

  BioPtr keyBio = memBio(keyPem);
  if (!keyBio) return base::Fail(lastSslError());
  // Because noPassword returns -1, an encrypted key fails here instead of prompting.
  PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassword, nullptr));
  if (!key) {
    ERR_clear_error();
    return base::Fail("no private key found in the key PEM data", base::ErrorKind::Invalid);
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Fail("private key does not match the certificate", base::ErrorKind::Invalid);
  }

  TlsContext ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return base::Fail(lastSslError());
  // SSL_CTX_use_certificate and the add1 and use_PrivateKey calls take their own references, so
  // the local owners can still free their copies on return.
  if (SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) return base::Fail(lastSslError());
  for (auto& c : chain) {
    if (SSL_CTX_add1_chain_cert(ctx.get(), c.get()) != 1) return base::Fail(lastSslError());
  }
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) return base::Fail(lastSslError());
  registerAlpn(ctx.get());
  return ctx;
}

}  // namespace http
