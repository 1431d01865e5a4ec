#include "znats/options.h"

#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <mutex>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "base/text.h"
#include "log/log.h"
#include "znats/events.h"
#include "znats/subject.h"

namespace znats {

namespace {

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Error::fromErrno(errno, "open " + path));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Fail(base::Error::fromErrno(errno, "read " + path));
  return ss.str();
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Counts the usable certificates of a PEM text.
int countCertificates(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return 0;
  int n = 0;
  while (true) {
    std::unique_ptr<X509, X509Free> x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!x) break;
    ++n;
  }
  return n;
}

// Checks that the PEM texts hold a certificate and a private key that fits it.
base::Result<> checkKeyPair(const std::string& certPEM, const std::string& keyPEM) {
  std::unique_ptr<BIO, BioFree> cb(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())));
  std::unique_ptr<X509, X509Free> cert(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return base::Fail("tls: failed to find any PEM data in certificate input", base::ErrorKind::Invalid);
  std::unique_ptr<BIO, BioFree> kb(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr)
                                             : nullptr);
  if (!key) return base::Fail("tls: failed to find any PEM data in key input", base::ErrorKind::Invalid);
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return base::Fail("tls: private key does not match public key", base::ErrorKind::Invalid);
  }
  return {};
}

int64_t toMillis(base::Duration d) {
  // cnats counts in milliseconds; a positive span below one still waits.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms == 0 && d.count() > 0) ms = 1;
  return ms;
}

base::Result<> check(natsStatus s, std::string_view what) {
  if (s == NATS_OK) return {};
  return base::Fail(fmt::format("nats: {}: {}", what, natsErrorText(s)));
}

}  // namespace

std::string natsErrorText(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  if (text != nullptr && *text != '\0' && last == s) return text;
  return natsStatus_GetText(s);
}

std::string connectionName(std::string_view base, std::string_view host, int64_t pid) {
  std::string h = host.empty() ? std::string() : std::string(host) + "-";
  return fmt::format("{}-{}{}", base, h, pid);
}

std::string HidePassword(std::string_view text) {
  static const std::regex kUserInfo("(nats://)?(.*?:)(.*?)(@)");
  std::string out;
  for (std::string_view part : base::split(text, ',')) {
    out += std::regex_replace(std::string(part), kUserInfo, "$1$2[hidden]$4");
    out += ',';
  }
  while (!out.empty() && out.back() == ',') out.pop_back();
  return out;
}

base::Result<ClientOptions> ClientOpts(base::Duration connectTimeout, base::Duration reconnectWait,
                                       base::Duration pingInterval, const std::string& caFile,
                                       const std::string& certFile, const std::string& keyFile,
                                       const std::string& token, const std::string& baseName,
                                       bool insecureTLS, int64_t pingOuts) {
  if (reconnectWait.count() == 0) return base::Fail("time between reconnects cannot be 0", base::ErrorKind::Invalid);
  if (pingInterval.count() == 0) return base::Fail("ping interval cannot be 0", base::ErrorKind::Invalid);
  if (connectTimeout.count() == 0) return base::Fail("connect timeout cannot be 0", base::ErrorKind::Invalid);
  if (reconnectWait.count() < 0) {
    return base::Fail("time between reconnects cannot be negative", base::ErrorKind::Invalid);
  }
  if (pingInterval.count() < 0) return base::Fail("ping interval cannot be negative", base::ErrorKind::Invalid);
  if (connectTimeout.count() < 0) return base::Fail("connect timeout cannot be negative", base::ErrorKind::Invalid);

  ClientOptions out;
  char host[256] = {};
  std::string hostName;
  if (gethostname(host, sizeof host - 1) == 0) hostName = host;
  out.name = connectionName(baseName, hostName, static_cast<int64_t>(getpid()));

  natsOptions* raw = nullptr;
  if (auto r = check(natsOptions_Create(&raw), "creating options"); !r) return base::Fail(r.error());
  out.opts.reset(raw);
  natsOptions* o = out.opts.get();
  if (auto r = check(natsOptions_SetName(o, out.name.c_str()), "connection name"); !r) return base::Fail(r.error());

  if (!caFile.empty()) {
    auto pem = readFile(caFile);
    if (!pem) return base::Fail(base::Wrap("nats: error loading or parsing rootCA file", pem.error()));
    if (countCertificates(*pem) == 0) {
      return base::Fail(fmt::format("nats: failed to parse root certificate from {}", base::quote(caFile)),
                        base::ErrorKind::Invalid);
    }
    if (auto r = check(natsOptions_SetSecure(o, true), "TLS"); !r) return base::Fail(r.error());
    if (auto r = check(natsOptions_SetCATrustedCertificates(o, pem->c_str()), "root certificates"); !r) {
      return base::Fail(r.error());
    }
  }
  if (!certFile.empty() && !keyFile.empty()) {
    auto certPEM = readFile(certFile);
    if (!certPEM) return base::Fail(base::Wrap("nats: error loading client certificate", certPEM.error()));
    auto keyPEM = readFile(keyFile);
    if (!keyPEM) return base::Fail(base::Wrap("nats: error loading client certificate", keyPEM.error()));
    if (auto r = checkKeyPair(*certPEM, *keyPEM); !r) {
      return base::Fail(base::Wrap("nats: error loading client certificate", r.error()));
    }
    if (auto r = check(natsOptions_SetSecure(o, true), "TLS"); !r) return base::Fail(r.error());
    if (auto r = check(natsOptions_SetCertificatesChain(o, certPEM->c_str(), keyPEM->c_str()), "client certificate");
        !r) {
      return base::Fail(base::Wrap("nats: error parsing client certificate", r.error()));
    }
  }
  if (insecureTLS) {
    if (auto r = check(natsOptions_SetSecure(o, true), "TLS"); !r) return base::Fail(r.error());
    if (auto r = check(natsOptions_SkipServerVerification(o, true), "TLS"); !r) return base::Fail(r.error());
  }
  if (!token.empty()) {
    if (auto r = check(natsOptions_SetToken(o, token.c_str()), "token"); !r) return base::Fail(r.error());
  }

  int pings = static_cast<int>(std::clamp<int64_t>(pingOuts, 0, std::numeric_limits<int>::max()));
  for (auto [s, what] : {
           std::pair{natsOptions_SetMaxReconnect(o, -1), "reconnect"},
           std::pair{natsOptions_SetReconnectWait(o, toMillis(reconnectWait)), "reconnect wait"},
           std::pair{natsOptions_SetTimeout(o, toMillis(connectTimeout)), "connect timeout"},
           std::pair{natsOptions_SetPingInterval(o, toMillis(pingInterval)), "ping interval"},
           std::pair{natsOptions_SetMaxPingsOut(o, pings), "ping outs"},
           // cnats waits a millisecond before writing unless told otherwise;
           // requests and replies are latency-bound here.
           std::pair{natsOptions_SetSendAsap(o, true), "send asap"},
           std::pair{natsOptions_SetCustomInboxPrefix(o, std::string(kInboxPrefix).c_str()), "inbox prefix"},
       }) {
    if (auto r = check(s, what); !r) return base::Fail(r.error());
  }

  out.events = std::make_shared<detail::EventLog>();
  if (auto r = out.events->install(o); !r) return base::Fail(r.error());
  return out;
}

}  // namespace znats
