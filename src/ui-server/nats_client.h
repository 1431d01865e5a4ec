#pragma once
// The controller link: connects to the bus in the background (retrying until
// it answers), subscribes to the ACME challenge and configuration broadcasts,
// asks the controller once for the current configuration, hands certificates
// to the certificate store, configuration values to the override
// configuration and challenges to the ACME store, and answers each broadcast
// on its reply subject. It also carries the sign-on start request.
//
// Threads: the start task is a thread of its own; the broadcast handlers run
// on cnats' delivery threads (one per subject) and touch only thread-safe
// state: the ACME store, the certificate store's set(), and the override
// configuration, which they apply one list at a time. ssoStart is awaited on
// the HTTP threads and never blocks them.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "ds/bus_payloads.h"
#include "ui-server/acme.h"
#include "ui-server/cert_store.h"
#include "ui-server/sso_starter.h"
#include "znats/client.h"

namespace uiserver {

// The connect step: a base name ("ui-server") in, a connection out. The
// default reads the nats-* options anew at every call, connects to the
// servers of nats-server and logs "NATS connection established (%s)".
using connectStep = std::function<base::Result<std::shared_ptr<znats::NatsHelper>>(const std::string& baseName)>;
base::Result<std::shared_ptr<znats::NatsHelper>> defaultConnect(const std::string& baseName);
// Replaces the process-wide connect step (tests); an empty one restores the
// default.
void setConnectStep(connectStep step);

class natsClient : public ssoStarter {
 public:
  // Where applied configurations go. startNATS wires them to the certificate
  // store's set() and to applyConfig().
  struct sinks {
    std::function<void(const std::vector<ds::CertificateTLS>&)> setCertificates;
    std::function<base::Result<>(const ds::ConfigList&)> applyConfig;
  };

  natsClient(acmeStore& store, sinks out);
  // Stops and closes (stopAndClose) when still running.
  ~natsClient() override;
  natsClient(const natsClient&) = delete;
  natsClient& operator=(const natsClient&) = delete;

  // Launches the start task: connect (retrying nats-reconnect-time apart,
  // one error line per failed attempt), subscribe, ask for the
  // configuration once. Call once.
  void start();
  // Ends the start task (a wait between attempts ends at once; an attempt or
  // configuration request in progress is finished first), waits for it,
  // closes the connection, and waits for broadcast handlers still running.
  // Safe to call more than once.
  void stopAndClose();

  boost::asio::awaitable<base::Result<ds::UIServerSSOResponse>> ssoStart(std::string org,
                                                                        std::string callback) override;

  // The broadcast handlers (subject, reply subject, decoded payload).
  void deploy(const std::string& subject, const std::string& reply, ds::ACMEChallengeSolution solution);
  void undeploy(const std::string& subject, const std::string& reply, ds::ACMEChallengeSolution solution);
  void configure(const std::string& subject, const std::string& reply, ds::UIServerConfig config);

  // Applies a configuration unless it is the one applied last: certificates
  // first (an absent list clears them like an empty one), then the values
  // (applyConfig). A refused value list is passed back and not recorded as
  // applied, so the same configuration is applied again when it next comes.
  base::Result<> applyRemoteConfig(const ds::ConfigList& configs,
                                   const std::optional<std::vector<ds::CertificateTLS>>& certificates);

  // SHA-256 (64 lower-case hex digits) of the configuration's JSON.
  static base::Result<std::string> configFingerprint(const ds::ConfigList& configs,
                                                     const std::optional<std::vector<ds::CertificateTLS>>& certificates);

  // The connection, or null while not connected.
  std::shared_ptr<znats::NatsHelper> connection();

 private:
  void run();
  bool wait(base::Duration span);
  bool stopping();
  base::Result<std::vector<znats::Subscription>> subscribe(znats::NatsHelper& nc);
  void requestConfig(znats::NatsHelper& nc);
  void applyCertificates(const std::optional<std::vector<ds::CertificateTLS>>& certificates);
  std::string lastApplied();
  void setLastApplied(std::string fingerprint);
  void publishReply(const std::string& reply, const std::string& text);
  // Runs a broadcast handler unless the client is closing, and counts it so
  // that stopAndClose can wait for it to finish.
  template <class F>
  void handle(F&& fn);

  acmeStore& store_;
  sinks sinks_;

  std::mutex mu_;  // guards nc_ and subs_
  std::shared_ptr<znats::NatsHelper> nc_;
  std::vector<znats::Subscription> subs_;

  std::mutex appliedMu_;  // guards applied_
  std::string applied_;

  // One configuration at a time: the start task's request and a broadcast
  // may arrive together, and each list is checked, written and applied whole.
  std::mutex applyMu_;

  std::mutex stopMu_;  // guards stop_, handlers_, closing_
  std::condition_variable stopCv_;
  bool stop_ = false;
  bool closing_ = false;
  int handlers_ = 0;
  std::thread task_;
};

// A started controller link, or null when option enable-nats is off.
std::shared_ptr<natsClient> startNATS(acmeStore& store, certStore& certs);

// The sign-on starter for a link that may be absent: with a null `client`
// every start fails with "NATS is not enabled".
std::shared_ptr<ssoStarter> ssoStarterFor(std::shared_ptr<natsClient> client);

}  // namespace uiserver
