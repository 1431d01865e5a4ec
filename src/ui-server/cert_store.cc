/*
 * Builds OpenSSL server contexts from certificate records and picks one per TLS server name.
 * certConfig turns a single record into a context with its chain, key, protocol range and cipher
 * list. certStore::set makes a certSet of exact names, wildcard patterns and a default from a
 * batch of records, stores it in cur_ and calls notify. configFor reads whichever set is current,
 * and falls back to the local context when none is held. signalQueue is a pending flag plus an
 * optional waker, both guarded by mu_.
 */
#include "ui-server/cert_store.h"

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/text.h"
#include "helpers/fqdn.h"
#include "log/log.h"

namespace uiserver {

namespace {

// Takes the most recent queued error and empties the queue, so a later failure does not report a
// stale error. The message is cut to 256 bytes.
std::string sslError() {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The OpenSSL cipher string of the TLS 1.2-and-older suites among `codes`,
// in their order; TLS 1.3 suites are not governed by the list.
std::string cipherString(SSL_CTX* ctx, const std::vector<uint16_t>& codes) {
  // SSL_CIPHER_find needs an SSL object, so a throwaway one is made from ctx and freed on return.
  // If it cannot be made, the list is empty, which certConfig treats as "TLS 1.3 only".
  std::unique_ptr<SSL, decltype(&SSL_free)> probe(SSL_new(ctx), SSL_free);
  std::string out;
  if (!probe) return out;
  for (uint16_t code : codes) {
    // Each two-byte code is split high byte first, as the suite is written on the wire.
    const unsigned char bytes[2] = {static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code & 0xff)};
    const SSL_CIPHER* c = SSL_CIPHER_find(probe.get(), bytes);
    // Codes the library does not know are skipped.
    if (!c || (SSL_CIPHER_get_protocol_id(c) >> 8) == 0x13) continue;
    if (!out.empty()) out += ':';
    out += SSL_CIPHER_get_name(c);
  }
  return out;
}

// RFC 3339 with the record's zone offset, whole seconds.
std::string expiryText(ds::Time t) {
  // Zeroing the nanos makes FormatRFC3339 print whole seconds.
  t.nanos = 0;
  return ds::FormatRFC3339(t);
}

}  // namespace

base::Result<http::TlsContext> certConfig(const ds::CertificateTLS& record) {
  // Only records whose material is held in the database can be loaded. Any other location fails
  // here.
  if (record.LocationType != ds::CertificateLocation::Database) {
    return base::Fail("certificate material is missing");
  }
  ds::LoadableCertificate pair;
  if (auto r = record.ToLoadableCertificate(pair); !r) return base::Fail(r.error());
  // An expired certificate only produces a warning and is still used.
  if (record.NotAfter && record.NotAfter->before(std::chrono::system_clock::now())) {
    ulog::Warning("Certificate {}({}) expired on {}, serving it anyway", record.Name, record.ID,
                  expiryText(*record.NotAfter));
  }
  int minVersion = record.GetMinVersionAsUint16();
  int maxVersion = record.GetMaxVersionAsUint16();
  auto suites = record.GetCipherSuitesAsUint16();

  // Clearing first makes sslError report an error from the calls below, not an older one.
  ERR_clear_error();
  http::TlsContext ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return base::Fail(sslError());
  // chain.front() is the leaf certificate, and the rest are added as extra chain certificates in
  // order. A non-empty chain from ToLoadableCertificate is required.
  if (SSL_CTX_use_certificate(ctx.get(), pair.chain.front().get()) != 1) return base::Fail(sslError());
  for (size_t i = 1; i < pair.chain.size(); i++) {
    if (SSL_CTX_add1_chain_cert(ctx.get(), pair.chain[i].get()) != 1) return base::Fail(sslError());
  }
  if (SSL_CTX_use_PrivateKey(ctx.get(), pair.key.get()) != 1) return base::Fail(sslError());

  int effectiveMin = minVersion;
  // Without a suite list, the library's default ciphers stand. If no listed suite is below 1.3,
  // the minimum is raised to TLS 1.3. For example, a record listing only 1.3 suites with minimum
  // 1.2 serves 1.3 only.
  if (suites) {
    std::string list = cipherString(ctx.get(), *suites);
    if (list.empty()) {
      effectiveMin = TLS1_3_VERSION;
    } else if (SSL_CTX_set_cipher_list(ctx.get(), list.c_str()) != 1) {
      return base::Fail(sslError());
    }
  }
  if (effectiveMin < TLS1_2_VERSION) {
    // OpenSSL 3 refuses TLS 1.1 (SHA-1 handshake signatures) from security
    // level 1 up; the record asked for it, on this context only.
    SSL_CTX_set_security_level(ctx.get(), 0);
  }
  if (SSL_CTX_set_min_proto_version(ctx.get(), effectiveMin) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), maxVersion) != 1) {
    return base::Fail(sslError());
  }
  http::registerAlpn(ctx.get());
  // The warning checks the record's own minimum, not the raised one.
  if (minVersion < TLS1_3_VERSION) {
    ulog::Warning("Certificate {}({}) allows TLS below 1.3, which weakens the CSRF protection of the UI", record.Name,
                  record.ID);
  }
  return ctx;
}

// ---- signalQueue

void signalQueue::notify() {
  // The waker is copied under the lock and called after the lock is released. That way a waker
  // that calls tryTake or setWaker does not block on mu_, and a replacement made meanwhile leaves
  // this copy alive.
  std::shared_ptr<const std::function<void()>> waker;
  {
    std::lock_guard lock(mu_);
    pending_ = true;
    waker = waker_;
  }
  if (waker && *waker) (*waker)();
}

bool signalQueue::tryTake() {
  std::lock_guard lock(mu_);
  // Several notify calls between takes fold into a single true.
  return std::exchange(pending_, false);
}

void signalQueue::setWaker(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // An empty function is stored as null, so notify skips the call.
  waker_ = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
}

// ---- certStore

certStore::certStore(http::TlsContext local) : local_(std::move(local)) {}

void certStore::set(const std::vector<ds::CertificateTLS>& records) {
  // notify fires only when a set was actually held, so repeated empty batches stay quiet.
  if (records.empty()) {
    auto previous = cur_.exchange(nullptr);
    if (previous) {
      ulog::Info("Cleared certificates received from the controller, falling back to local configuration");
      notify();
    }
    return;
  }
  auto next = std::make_shared<certSet>();
  next->exact.reserve(records.size());
  for (const auto& rec : records) {
    auto config = certConfig(rec);
    if (!config) {
      ulog::Error("Ignoring certificate {}({}): {}", rec.Name, rec.ID, config.error().message());
      continue;
    }
    // For exact names the first record wins, even across records. Wildcard patterns keep arrival
    // order, and configFor uses the first one that matches.
    for (auto& name : rec.SNINames()) {
      if (name.find('*') == std::string::npos) {
        if (next->exact.contains(name)) {
          ulog::Warning("Hostname {} is covered by more than one certificate, keeping the first", base::quote(name));
        } else {
          next->exact.emplace(name, *config);
        }
      } else {
        next->wildcards.push_back({name, *config});
      }
    }
    // The first usable record becomes the fallback for names that match nothing.
    if (!next->def) next->def = *config;
  }
  // If every record failed, the current set stays in place instead of being cleared.
  if (!next->def) {
    ulog::Error("None of the {} certificates received from the controller could be used, keeping the previous "
                "configuration",
                records.size());
    return;
  }
  // The counts are read here because next is moved into cur_ on the next line.
  size_t hostnames = next->exact.size();
  size_t wildcards = next->wildcards.size();
  cur_.store(std::move(next));
  notify();
  ulog::Info("Serving {} certificate(s) received from the controller ({} hostname(s), {} wildcard(s))",
             records.size(), hostnames, wildcards);
}

http::TlsContext certStore::configFor(std::string_view serverName) const {
  auto set = cur_.load();
  if (!set) return local_;
  if (!serverName.empty() && serverName.back() == '.') serverName.remove_suffix(1);
  if (serverName.empty()) return set->def;
  std::string name = base::toLower(serverName);
  if (auto it = set->exact.find(name); it != set->exact.end()) return it->second;
  for (const auto& w : set->wildcards) {
    if (helpers::ValidFQDNMatch(w.pattern, name)) return w.config;
  }
  return set->def;
}

// True when either the local context or a controller set can serve a connection.
bool certStore::available() const { return local_ != nullptr || cur_.load() != nullptr; }

}  // namespace uiserver
