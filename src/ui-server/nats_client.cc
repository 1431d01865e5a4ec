/*
 * Runs the controller link. A background thread connects through a replaceable connect step,
 * retrying until it succeeds, then subscribes to three broadcast subjects and requests the
 * configuration once. Configurations from that request and from broadcasts both pass through
 * applyRemoteConfig, which serializes them and skips one whose fingerprint equals the last
 * applied. Broadcast handlers run through handle(), which counts them so that stopAndClose() can
 * wait until none is still using the object. ssoStart awaits its reply on a one-slot channel, so
 * the calling executor's thread is never blocked.
 */
#include "ui-server/nats_client.h"

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "args/getters.h"
#include "base/text.h"
#include "log/log.h"
#include "ui-server/override_config.h"
#include "znats/subject.h"

namespace uiserver {

namespace asio = boost::asio;

namespace {

// Process-wide connect step, guarded by gConnectMu; empty means defaultConnect.
std::mutex gConnectMu;
connectStep gConnect;

// The step is copied under the lock, so a concurrent setConnectStep cannot change it during a
// call.
connectStep currentConnectStep() {
  std::lock_guard lock(gConnectMu);
  return gConnect ? gConnect : connectStep(defaultConnect);
}

// Each byte becomes two lower-case digits, high nibble first: 0x3a gives "3a", and a 32-byte
// SHA-256 gives 64 characters.
std::string hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 0xf]);
  }
  return out;
}

// A bus request awaited on the caller's executor: the reply arrives on a
// cnats thread and the timer on an I/O thread; whichever comes first fills
// the one-slot channel, the other finds it full and is dropped.
asio::awaitable<base::Result<znats::Msg>> awaitRequest(znats::NatsHelper& nc, const std::string& subject,
                                                       const std::string& data, const std::string& reply,
                                                       base::Duration timeout) {
  using result = base::Result<znats::Msg>;
  using channel = asio::experimental::concurrent_channel<void(boost::system::error_code, result)>;
  auto ex = co_await asio::this_coro::executor;
  // Capacity 1 lets the first try_send succeed and makes the later one fail silently. The
  // shared_ptr keeps the channel alive for a callback that fires after this coroutine has
  // returned.
  auto ch = std::make_shared<channel>(ex, 1);
  auto sub = nc.StartRequest(subject, reply, data, [ch](const znats::Msg& m) {
    (void)ch->try_send(boost::system::error_code{}, result(m));
  });
  // When the request cannot start, no timer is armed.
  if (!sub) co_return base::Fail(sub.error());
  asio::steady_timer timer(ex);
  timer.expires_after(timeout);
  timer.async_wait([ch, reply](boost::system::error_code ec) {
    if (ec) return;  // cancelled: the reply came first
    (void)ch->try_send(boost::system::error_code{},
                       result(base::Fail(fmt::format("timeout waiting for reply on subject {}", reply),
                                         base::ErrorKind::Timeout)));
  });
  auto [ec, got] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
  // Cancelling after the receive makes a still-pending timer handler see an error and send
  // nothing.
  timer.cancel();
  if (ec) co_return base::Fail("request cancelled", base::ErrorKind::Canceled);
  // A no-responders reply is turned into a NotExist failure instead of being handed back as a
  // message.
  if (got && got->NoResponders) {
    co_return base::Fail(fmt::format("no responders available for request on reply subject {}", reply),
                         base::ErrorKind::NotExist);
  }
  co_return std::move(got);
}

class disabledSSO : public ssoStarter {
 public:
  asio::awaitable<base::Result<ds::UIServerSSOResponse>> ssoStart(std::string, std::string) override {
    co_return base::Fail("NATS is not enabled");
  }
};

}  // namespace

// The name is copied before opts is moved into Connect, because the log line needs it afterwards.
base::Result<std::shared_ptr<znats::NatsHelper>> defaultConnect(const std::string& baseName) {
  auto opts = znats::ClientOpts(args::GetNatsTimeout(), args::GetNatsReconnectTime(), args::GetNatsPingInterval(),
                                args::GetNatsCA(), args::GetNatsClientCert(), args::GetNatsClientKey(),
                                args::GetNatsToken(), baseName, args::GetNatsInsecureTLS(), args::GetNatsPingOuts());
  if (!opts) return base::Fail(opts.error());
  std::string name = opts->name;
  auto nc = znats::Connect(args::GetNatsServer(), std::move(*opts));
  if (!nc) return base::Fail(nc.error());
  ulog::Debug("NATS connection established ({})", name);
  return std::shared_ptr<znats::NatsHelper>(std::move(*nc));
}

void setConnectStep(connectStep step) {
  std::lock_guard lock(gConnectMu);
  gConnect = std::move(step);
}

natsClient::natsClient(acmeStore& store, sinks out) : store_(store), sinks_(std::move(out)) {}

natsClient::~natsClient() { stopAndClose(); }

// The thread captures this; stopAndClose(), which the destructor also calls, joins it.
void natsClient::start() { task_ = std::thread([this] { run(); }); }

bool natsClient::stopping() {
  std::lock_guard lock(stopMu_);
  return stop_;
}

// True when a stop was requested within span, false on timeout; the predicate also covers a stop
// requested before the wait began.
bool natsClient::wait(base::Duration span) {
  std::unique_lock lock(stopMu_);
  return stopCv_.wait_for(lock, span, [this] { return stop_; });
}

// Loops until one connect and subscribe succeed, then requests configuration once and returns,
// ending the thread. After that, delivery continues on the subscriptions.
void natsClient::run() {
  while (!stopping()) {
    auto conn = currentConnectStep()("ui-server");
    if (!conn) {
      ulog::Error("NATS connect failed, retrying: {}", conn.error().message());
      if (wait(args::GetNatsReconnectTime())) return;
      continue;
    }
    std::shared_ptr<znats::NatsHelper> nc = std::move(*conn);
    {
      std::lock_guard lock(mu_);
      // The connection is published before subscribing, so a handler's publishReply can already
      // find it.
      nc_ = nc;
    }
    auto subs = subscribe(*nc);
    if (!subs) {
      ulog::Error("Failed to subscribe, retrying: {}", subs.error().message());
      {
        // It is unpublished before Close, so connection() no longer returns it once it is being
        // closed.
        std::lock_guard lock(mu_);
        nc_.reset();
      }
      nc->Close();
      nc.reset();
      if (wait(args::GetNatsReconnectTime())) return;
      continue;
    }
    {
      std::lock_guard lock(mu_);
      subs_ = std::move(*subs);
    }
    ulog::Info("Connected to NATS, listening for ACME challenges and configuration");
    // A shutdown that came during the connect needs no configuration.
    if (!stopping()) requestConfig(*nc);
    return;
  }
}

// Order matters. Setting the flags and waking wait() lets run() finish. Joining it means nc_ and
// subs_ are not set again. The connection is then closed and the subscriptions dropped. Finally it
// waits until no counted handler remains. A second call finds nothing to join or close and no
// handlers, so it returns at once.
void natsClient::stopAndClose() {
  {
    std::lock_guard lock(stopMu_);
    stop_ = true;
    closing_ = true;  // broadcasts that still come in are dropped
  }
  stopCv_.notify_all();
  if (task_.joinable()) task_.join();

  std::shared_ptr<znats::NatsHelper> nc;
  std::vector<znats::Subscription> subs;
  {
    std::lock_guard lock(mu_);
    if (nc_) nc_->Close();
    nc = std::move(nc_);
    subs = std::move(subs_);
  }
  // Ends the subscriptions: no handler starts after this.
  subs.clear();
  // A handler already inside may still reply or apply; wait for it, since
  // it uses this object.
  std::unique_lock lock(stopMu_);
  stopCv_.wait(lock, [this] { return handlers_ == 0; });
}

template <class F>
void natsClient::handle(F&& fn) {
  {
    std::lock_guard lock(stopMu_);
    // closing_ is checked and the count raised under the same lock, so after stopAndClose sets
    // closing_ no new handler is counted, and handlers_ reaching 0 means all counted ones are
    // done.
    if (closing_) return;
    ++handlers_;
  }
  fn();
  {
    std::lock_guard lock(stopMu_);
    --handlers_;
  }
  // Wakes stopAndClose, which waits for handlers_ to reach 0.
  stopCv_.notify_all();
}

std::shared_ptr<znats::NatsHelper> natsClient::connection() {
  std::lock_guard lock(mu_);
  return nc_;
}

base::Result<std::vector<znats::Subscription>> natsClient::subscribe(znats::NatsHelper& nc) {
  znats::Subject subjects = znats::NewAny();
  auto s = znats::NewSubscriber(nc);
  s.AddPayload<ds::ACMEChallengeSolution>(
       subjects.AcmeDeploySolution(),
       [this](const std::string& subject, const std::string& reply, ds::ACMEChallengeSolution sol) {
         handle([&] { deploy(subject, reply, std::move(sol)); });
       })
      .AddPayload<ds::ACMEChallengeSolution>(
          subjects.AcmeUndeploySolution(),
          [this](const std::string& subject, const std::string& reply, ds::ACMEChallengeSolution sol) {
            handle([&] { undeploy(subject, reply, std::move(sol)); });
          })
      .AddPayload<ds::UIServerConfig>(
          subjects.UIServerConfigure(),
          [this](const std::string& subject, const std::string& reply, ds::UIServerConfig config) {
            handle([&] { configure(subject, reply, std::move(config)); });
          });
  // A failed Err() fails the whole subscribe, and run() closes the connection and retries.
  if (auto err = s.Err(); !err) return base::Fail(err.error());
  return std::move(s.subscriptions());
}

// A blocking request bounded by the NATS timeout; a failure is only logged and not retried.
void natsClient::requestConfig(znats::NatsHelper& nc) {
  znats::Subject subjects = znats::NewAny();
  ds::UIServerConfig config;
  auto r = nc.Request(subjects.UIServerConfigRequest(), "{}", config, znats::ReplyTo("uiserver", ""),
                      args::GetNatsTimeout());
  if (!r) {
    ulog::Warning("Could not fetch configuration from pelrin: {}", r.error().message());
    return;
  }
  if (auto e = applyRemoteConfig(config.Configs, config.Certificates); !e) {
    ulog::Error("Failed to apply configuration from pelrin: {}", e.error().message());
  }
}

// The reply carries the error text on failure and an empty text on success.
void natsClient::configure(const std::string&, const std::string& reply, ds::UIServerConfig config) {
  if (auto e = applyRemoteConfig(config.Configs, config.Certificates); !e) {
    ulog::Error("Failed to apply configuration broadcast: {}", e.error().message());
    publishReply(reply, e.error().message());
    return;
  }
  publishReply(reply, "");
}

base::Result<> natsClient::applyRemoteConfig(const ds::ConfigList& configs,
                                             const std::optional<std::vector<ds::CertificateTLS>>& certificates) {
  // Serializes the start task's request and broadcasts, so the fingerprint check, apply and record
  // happen as one step.
  std::lock_guard serial(applyMu_);
  std::string fingerprint;
  if (auto fp = configFingerprint(configs, certificates); !fp) {
    // When fingerprinting fails, the configuration is applied anyway without the unchanged check.
    ulog::Debug("Cannot fingerprint the configuration from the controller: {}", fp.error().message());
  } else {
    fingerprint = std::move(*fp);
    if (fingerprint == lastApplied()) {
      ulog::Debug("Configuration from the controller is unchanged, nothing to apply");
      return {};
    }
  }
  // Certificates go first. If applyConfig then fails, the certificates stay applied but the
  // fingerprint is not recorded, so the same configuration is applied again when it next comes.
  applyCertificates(certificates);
  if (auto r = sinks_.applyConfig(configs); !r) return r;
  setLastApplied(std::move(fingerprint));
  return {};
}

base::Result<std::string> natsClient::configFingerprint(
    const ds::ConfigList& configs, const std::optional<std::vector<ds::CertificateTLS>>& certificates) {
  // Both the values and the certificate list are hashed, so a change in either gives a new
  // fingerprint.
  ds::UIServerConfig c{configs, certificates};
  std::string json = c.MarshalJSON();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(json.data(), json.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    return base::Fail("sha256 of the configuration failed");
  }
  return hex(digest, len);
}

void natsClient::applyCertificates(const std::optional<std::vector<ds::CertificateTLS>>& certificates) {
  static const std::vector<ds::CertificateTLS> kNone;
  // An absent list is passed on as an empty one, clearing the certificates.
  sinks_.setCertificates(certificates ? *certificates : kNone);
}

std::string natsClient::lastApplied() {
  std::lock_guard lock(appliedMu_);
  return applied_;
}

void natsClient::setLastApplied(std::string fingerprint) {
  std::lock_guard lock(appliedMu_);
  applied_ = std::move(fingerprint);
}

void natsClient::deploy(const std::string&, const std::string& reply, ds::ACMEChallengeSolution solution) {
  // The challenge is stored under solution.Name, the key undeploy removes by.
  store_.add(solution.Name, solution.Solution);
  ulog::Info("Stored ACME HTTP-01 challenge for domain {}", base::quote(solution.Domain));
  publishReply(reply, "");
}

void natsClient::undeploy(const std::string&, const std::string& reply, ds::ACMEChallengeSolution solution) {
  store_.remove(solution.Name);
  ulog::Info("Removed ACME HTTP-01 challenge for domain {}", base::quote(solution.Domain));
  publishReply(reply, "");
}

void natsClient::publishReply(const std::string& reply, const std::string& text) {
  // Nothing is sent without a reply subject or a connection; a failed publish is only logged.
  if (reply.empty()) return;
  auto nc = connection();
  if (!nc) return;
  if (auto r = nc->Publish(reply, text); !r) ulog::Error("Failed to reply over NATS: {}", r.error().message());
}

// Fails at once when not connected. The reply is awaited without blocking, decoded, and a
// non-empty Error field in it becomes a failure.
asio::awaitable<base::Result<ds::UIServerSSOResponse>> natsClient::ssoStart(std::string org, std::string callback) {
  auto nc = connection();
  if (!nc) co_return base::Fail("not connected to the controller", base::ErrorKind::Closed);
  znats::Subject subjects = znats::NewAny();
  auto data = znats::encodePayload(ds::UIServerSSORequest{std::move(org), std::move(callback)});
  if (!data) co_return base::Fail(data.error());
  std::string reply = znats::ReplyTo("uiserver", "");
  auto msg = co_await awaitRequest(*nc, subjects.UIServerSSOStart(), *data, reply, args::GetNatsTimeout());
  if (!msg) co_return base::Fail(msg.error());
  ds::UIServerSSOResponse resp;
  if (auto r = znats::decodeReply(msg->Data, reply, resp); !r) co_return base::Fail(r.error());
  if (!resp.Error.empty()) co_return base::Fail(resp.Error);
  co_return resp;
}

std::shared_ptr<natsClient> startNATS(acmeStore& store, certStore& certs) {
  if (!args::GetEnableNats()) return nullptr;
  auto c = std::make_shared<natsClient>(
      store, natsClient::sinks{
                 [&certs](const std::vector<ds::CertificateTLS>& records) { certs.set(records); },
                 [](const ds::ConfigList& configs) { return applyConfig(configs); },
             });
  c->start();
  return c;
}

std::shared_ptr<ssoStarter> ssoStarterFor(std::shared_ptr<natsClient> client) {
  // The client is itself an ssoStarter and is returned as such.
  if (client) return client;
  return std::make_shared<disabledSSO>();
}

}  // namespace uiserver
