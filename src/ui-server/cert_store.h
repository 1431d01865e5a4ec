#pragma once
// The certificate store: the set of certificates the controller pushed and
// the local certificate, and the choice among them for each TLS handshake by
// the server name the client asked for: an exact host name first, then the
// wildcard patterns in order, then the set's default (the first usable
// record). The local certificate answers only while the controller has
// pushed nothing.
//
// Threads: set() runs on the controller connection's task (never twice at
// once); configFor() on every handshake, concurrently, without locks: a
// published set is immutable and replaced by one atomic store; available()
// and the change signal are for the HTTPS supervisor.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "ds/certificate.h"
#include "http/tls.h"

namespace uiserver {

// One record's TLS configuration: its key pair, its version range and TLS 1.2
// cipher list, and the shared ALPN list. Errors: "certificate material is
// missing" (the material does not travel in the record), the record's
// loading errors, or the TLS library's complaint. Logs a warning when the
// certificate has expired (it is still used) and when it allows TLS below 1.3.
//
// TLS 1.1 is refused by OpenSSL 3 at its default security level, so a
// context whose range reaches below TLS 1.2 gets security level 0; a cipher
// list that names no suite below TLS 1.3 makes the context TLS 1.3 only, the
// same effect as an empty list (OpenSSL cannot hold an empty one).
base::Result<http::TlsContext> certConfig(const ds::CertificateTLS& record);

// A queue of empty signals with room for one: notify() never waits, and a
// signal sent while one is pending is dropped.
class signalQueue {
 public:
  void notify();
  // Takes the pending signal; false when there is none.
  bool tryTake();
  // `fn` runs (on the notifying thread, without the queue's lock held) after
  // each notify(); the reader uses it to wake up. Empty to stop.
  void setWaker(std::function<void()> fn);

 private:
  std::mutex mu_;
  bool pending_ = false;
  std::shared_ptr<const std::function<void()>> waker_;
};

class certStore {
 public:
  // `local`: the local certificate's configuration, or null for none.
  explicit certStore(http::TlsContext local);
  certStore(const certStore&) = delete;
  certStore& operator=(const certStore&) = delete;

  // Replaces the controller set by one built from `records` (order matters:
  // the first usable record is the default, and the first holder of a name
  // keeps it). An empty list clears the set. A list with no usable record
  // changes nothing. Logs what it did; signals a change whenever a set is
  // published or cleared.
  void set(const std::vector<ds::CertificateTLS>& records);

  // The configuration for a handshake that asked for `serverName` ("" when
  // the client sent none). Null only when neither a controller set nor a
  // local certificate exists.
  http::TlsContext configFor(std::string_view serverName) const;

  // True when the local certificate or a controller set exists.
  bool available() const;

  // Signals the change queue (signals coalesce).
  void notify() { changed_.notify(); }
  signalQueue& changed() { return changed_; }

  const http::TlsContext& local() const { return local_; }

  // A hook for the HTTPS listener that asks this store.
  http::TlsConfigHook hook() const {
    return [this](std::string_view name) { return configFor(name); };
  }

 private:
  struct wildcardCert {
    std::string pattern;
    http::TlsContext config;
  };
  struct certSet {
    std::unordered_map<std::string, http::TlsContext> exact;
    std::vector<wildcardCert> wildcards;
    http::TlsContext def;
  };

  std::atomic<std::shared_ptr<const certSet>> cur_;
  const http::TlsContext local_;
  signalQueue changed_;
};

}  // namespace uiserver
