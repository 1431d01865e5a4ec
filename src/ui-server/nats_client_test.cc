// The controller link against a real nats-server, with this test playing the
// controller on a second connection.
#include "ui-server/nats_client.h"

#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "args/testing.h"
#include "http/testing.h"
#include "ui-server/test_options.h"
#include "znats/subject.h"
#include "znats/testing_server.h"

namespace uiserver {
namespace {

using namespace std::chrono_literals;

// Polls pred every 10 ms until it holds or the limit passes, then asks once more after the
// deadline, so a condition that became true during the last sleep still counts; with the default
// 10 s that is at most about a thousand polls.
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// What the link handed on, and what applyConfig answers.
struct Sinks {
  // Guards certs and configs, which the callbacks fill from the client's threads while the test
  // reads them; applied() and the test's own blocks take it too.
  std::mutex mu;
  std::vector<std::vector<ds::CertificateTLS>> certs;
  std::vector<ds::ConfigList> configs;
  std::string refuse;  // applyConfig fails with this text when not empty

  // Builds the two callbacks natsClient takes: the first records each certificate list, the second
  // records each configuration list and then answers success, or a failure with refuse's text
  // while refuse is set. Both capture this, so a Sinks must outlive every client built from it.
  natsClient::sinks make() {
    return {
        [this](const std::vector<ds::CertificateTLS>& c) {
          std::lock_guard lock(mu);
          certs.push_back(c);
        },
        [this](const ds::ConfigList& c) -> base::Result<> {
          std::lock_guard lock(mu);
          configs.push_back(c);
          if (!refuse.empty()) return base::Fail(refuse);
          return {};
        },
    };
  }
  // Counts every list handed to the configuration callback, refused ones included, so it measures
  // attempts to apply rather than successes.
  size_t applied() {
    std::lock_guard lock(mu);
    return configs.size();
  }
};

// A message with one string override record; a certID other than 0 adds one certificate with that
// ID named "c" plus the number (1 gives "c1"), while 0 leaves Certificates unset, which the client
// treats as no certificates.
ds::UIServerConfig configWith(std::string flag, std::string override, int certID = 0) {
  ds::Config c;
  c.Flag = std::move(flag);
  c.HasOverride = true;
  c.Override = std::move(override);
  c.DataType = "string";
  c.SetFrom = "override";
  ds::UIServerConfig out;
  out.Configs = std::vector<ds::Config>{c};
  if (certID != 0) {
    ds::CertificateTLS cert;
    cert.ID = certID;
    cert.Name = "c" + std::to_string(certID);
    out.Certificates = std::vector<ds::CertificateTLS>{cert};
  }
  return out;
}

// Plays the controller on a second connection to the same server, answering the client's requests
// and sending it broadcasts.
class Controller {
 public:
  explicit Controller(const std::string& url) {
    auto o = znats::ClientOpts(2s, 100ms, 2s, "", "", "", "", "controller", false, 2);
    auto nc = znats::Connect(url, std::move(*o));
    EXPECT_TRUE(nc);
    nc_ = std::move(*nc);
  }
  znats::NatsWrapper& nc() { return *nc_; }
  // Sends `payload` on `subject` as a request and gives the reply's text.
  template <class P>
  base::Result<std::string> ask(const std::string& subject, const P& payload) {
    std::string reply;
    auto r = nc_->Request(subject, payload, reply, znats::ReplyTo("uiserver", ""), 5s);
    if (!r) return base::Fail(r.error());
    return reply;
  }

 private:
  std::unique_ptr<znats::NatsWrapper> nc_;
};

// Each test captures the log at debug level, and take() drops what came before the test body;
// TearDown prints the captured log only for a failing test and puts the level back to info for
// later tests.
class NatsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = &args::testing::LogCapture::install();
    ulog::SetLogLevel(ulog::kDebug);
    log_->take();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "log:\n" << log_->text();
    ulog::SetLogLevel(ulog::kInfo);
  }
  args::testing::LogCapture* log_ = nullptr;
  znats::Subject subjects_ = znats::NewAny();
};

// One client through its whole configuration life: the start-up fetch, an unchanged broadcast, a
// new one, refused ones, one without a reply subject and undecodable ones.
TEST_F(NatsClientTest, FetchesTheConfigurationAtStartAndAnswersBroadcasts) {
  znats::testing::NatsServer server;
  testopts::Scope opts{{"nats-server", server.url()}, {"nats-timeout", "5s"}, {"nats-reconnect-time", "100ms"}, {"nats-ping-interval", "2s"}, {"nats-ping-outs", "2"}};
  Controller ctl(server.url());
  std::atomic<int> asked{0};
  // Answers the client's start-up request, whose body must be "{}", with a gzip-compressed message
  // of cache=1h and certificate 1, and counts how often it was asked.
  auto responder = ctl.nc().Subscribe(subjects_.UIServerConfigRequest(), [&](const znats::Msg& m) {
    EXPECT_EQ(m.Data, "{}");
    EXPECT_EQ(m.Reply.rfind("_INBOX.controller.", 0), 0u);
    ++asked;
    ctl.nc().PublishGzip(m.Reply, configWith("cache", "1h", 1));
  });
  ASSERT_TRUE(responder);
  // The flush puts the subscription on the server before the client starts; without it the
  // start-up request could find no responders, the case the next test covers.
  ASSERT_TRUE(ctl.nc().Flush());

  acmeStore acme;
  Sinks sinks;
  natsClient client(acme, sinks.make());
  client.start();
  // This first apply comes from the start-up fetch, not from a broadcast.
  ASSERT_TRUE(eventually([&] { return sinks.applied() == 1; }));
  EXPECT_EQ(asked, 1);
  {
    std::lock_guard lock(sinks.mu);
    ASSERT_EQ(sinks.certs.size(), 1u);
    EXPECT_EQ(sinks.certs[0][0].ID, 1);
    EXPECT_EQ((*sinks.configs[0])[0].Override, "1h");
  }
  EXPECT_NE(log_->text().find("Connected to NATS, listening for ACME challenges and configuration"),
            std::string::npos);

  // The same configuration again: answered, not applied.
  auto same = ctl.ask(subjects_.UIServerConfigure(), configWith("cache", "1h", 1));
  // Same records and certificate as the fetched message, so the same fingerprint: answered with ""
  // but applied() stays 1.
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(*same, "");
  EXPECT_EQ(sinks.applied(), 1u);
  EXPECT_NE(log_->text().find("Configuration from the controller is unchanged, nothing to apply"),
            std::string::npos);

  // A new one: applied, answered with nothing.
  auto next = ctl.ask(subjects_.UIServerConfigure(), configWith("cache", "2h"));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "");
  ASSERT_EQ(sinks.applied(), 2u);
  {
    std::lock_guard lock(sinks.mu);
    EXPECT_TRUE(sinks.certs[1].empty());  // no list: certificates cleared
  }

  // A refused list: answered with the error, and not remembered, so the
  // same list is tried again next time.
  sinks.refuse = "writing config override: http-port is not possible to override.";
  // Sent twice; both reach the callback, so 2 earlier lists plus these 2 attempts make the 4
  // checked below, showing a refused list is not remembered as applied.
  for (int i = 0; i < 2; ++i) {
    auto refused = ctl.ask(subjects_.UIServerConfigure(), configWith("http-port", "1"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, sinks.refuse);
  }
  EXPECT_EQ(sinks.applied(), 4u);
  EXPECT_NE(log_->text().find("Failed to apply configuration broadcast: writing config override: http-port"),
            std::string::npos);

  // Without a reply subject: applied, nothing sent back.
  sinks.refuse.clear();
  // Plain publish with no reply subject; nothing can answer, so the fifth apply is awaited rather
  // than read at once.
  ASSERT_TRUE(ctl.nc().Publish(subjects_.UIServerConfigure(), configWith("cache", "3h")));
  EXPECT_TRUE(eventually([&] { return sinks.applied() == 5; }));

  // Undecodable broadcasts are logged and dropped without an answer.
  size_t before = sinks.applied();
  // Three malformed payloads; each request waits 300 ms, and since the client drops them without
  // an answer each ends in a Timeout error.
  for (std::string bad : {std::string("{"), std::string("null"), std::string("\x1f\x8b")}) {
    std::string reply;
    auto r = ctl.nc().Request(subjects_.UIServerConfigure(), bad, reply, znats::ReplyTo("uiserver", ""), 300ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::ErrorKind::Timeout));
  }
  EXPECT_EQ(sinks.applied(), before);
  // Only the null payload's log line is checked.
  EXPECT_NE(log_->text().find("could not unmarshal JSON for subject v1.uiserver.configure into type "
                              "ds.UIServerConfig: payload is JSON null"),
            std::string::npos);
  client.stopAndClose();
}

// First no responder at all, then a responder that answers with an empty payload; the braces
// destroy the first client before the second starts.
TEST_F(NatsClientTest, EmptyOrMissingConfigurationReply) {
  znats::testing::NatsServer server;
  testopts::Scope opts{{"nats-server", server.url()}, {"nats-timeout", "300ms"}, {"nats-reconnect-time", "100ms"}, {"nats-ping-interval", "2s"}, {"nats-ping-outs", "2"}};
  {
    // Nobody answers: a warning, nothing applied.
    acmeStore acme;
    Sinks sinks;
    natsClient client(acme, sinks.make());
    client.start();
    EXPECT_TRUE(eventually([&] {
      return log_->text().find("Could not fetch configuration from pelrin: no responders available") !=
             std::string::npos;
    }));
    client.stopAndClose();
    EXPECT_EQ(sinks.applied(), 0u);
  }
  Controller ctl(server.url());
  auto responder =
      ctl.nc().Subscribe(subjects_.UIServerConfigRequest(), [&](const znats::Msg& m) { ctl.nc().Publish(m.Reply, ""); });
  ASSERT_TRUE(ctl.nc().Flush());
  acmeStore acme;
  Sinks sinks;
  natsClient client(acme, sinks.make());
  client.start();
  // An empty reply is an empty configuration: certificates cleared, the
  // empty (absent) list applied.
  ASSERT_TRUE(eventually([&] { return sinks.applied() == 1; }));
  // Held to the end of the test; it is declared after client, so it is released before client is
  // destroyed.
  std::lock_guard lock(sinks.mu);
  EXPECT_TRUE(sinks.certs[0].empty());
  // The empty reply decodes as an absent list, not an empty one.
  EXPECT_FALSE(sinks.configs[0].has_value());
}

// Deploy and undeploy requests for ACME challenges land in the acmeStore and are answered with "".
TEST_F(NatsClientTest, AcmeChallengesAreStoredAndAnswered) {
  znats::testing::NatsServer server;
  testopts::Scope opts{{"nats-server", server.url()}, {"nats-timeout", "300ms"}, {"nats-reconnect-time", "100ms"}, {"nats-ping-interval", "2s"}, {"nats-ping-outs", "2"}};
  acmeStore acme;
  Sinks sinks;
  natsClient client(acme, sinks.make());
  client.start();
  ASSERT_TRUE(eventually([&] { return client.connection() != nullptr; }));
  Controller ctl(server.url());
  // The subscriptions are in place once the start task logged so.
  ASSERT_TRUE(eventually([&] {
    return log_->text().find("Connected to NATS, listening for ACME challenges") != std::string::npos;
  }));

  // Token, domain and solution; the store is keyed by the token.
  ds::ACMEChallengeSolution s{"tok", "a.example", "tok.auth"};
  auto r = ctl.ask(subjects_.AcmeDeploySolution(), s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  EXPECT_EQ(acme.get("tok").value_or("-"), "tok.auth");
  // Deploying the same token again replaces the stored solution.
  s.Solution = "tok.auth2";
  ASSERT_TRUE(ctl.ask(subjects_.AcmeDeploySolution(), s));
  EXPECT_EQ(acme.get("tok").value_or("-"), "tok.auth2");
  EXPECT_NE(log_->text().find("Stored ACME HTTP-01 challenge for domain \"a.example\""), std::string::npos);

  // Undeploying twice answers "" both times, so removing a token that is already gone is not an
  // error.
  for (int i = 0; i < 2; ++i) {
    auto u = ctl.ask(subjects_.AcmeUndeploySolution(), s);
    ASSERT_TRUE(u);
    EXPECT_EQ(*u, "");
  }
  EXPECT_FALSE(acme.get("tok"));
  EXPECT_NE(log_->text().find("Removed ACME HTTP-01 challenge for domain \"a.example\""), std::string::npos);
}

// The client keeps retrying against a port with no server, connects once one appears, and
// stopAndClose ends even a long retry wait.
TEST_F(NatsClientTest, RetriesUntilTheBusAnswersAndStopsAtOnce) {
  // A port with nothing listening; the server is started on it later.
  int port = znats::testing::freePort();
  std::string url = "nats://127.0.0.1:" + std::to_string(port);
  testopts::Scope opts{{"nats-server", url}, {"nats-timeout", "1s"}, {"nats-reconnect-time", "200ms"}, {"nats-ping-interval", "2s"}, {"nats-ping-outs", "2"}};
  acmeStore acme;
  Sinks sinks;
  natsClient client(acme, sinks.make());
  client.start();
  // Two failure lines show the client retries rather than giving up after one attempt.
  ASSERT_TRUE(eventually([&] {
    std::string t = log_->text();
    size_t first = t.find("NATS connect failed, retrying: ");
    return first != std::string::npos && t.find("NATS connect failed, retrying: ", first + 1) != std::string::npos;
  }));
  EXPECT_EQ(client.connection(), nullptr);

  // The bus comes up: the next attempt connects.
  znats::testing::NatsServer server({}, port);
  ASSERT_TRUE(eventually([&] { return client.connection() != nullptr; }));
  client.stopAndClose();
  EXPECT_EQ(client.connection(), nullptr);

  // A stop during a long wait ends it at once (this would hang otherwise).
  testopts::Scope longWait{{"nats-server", "nats://127.0.0.1:1"}, {"nats-reconnect-time", "1h"}, {"nats-timeout", "1s"}, {"nats-ping-interval", "2s"}};
  natsClient waiting(acme, sinks.make());
  waiting.start();
  ASSERT_TRUE(eventually([&] {
    return log_->text().find("connect failed, retrying: ") != std::string::npos;
  }));
  waiting.stopAndClose();
}

// SSO start through the controller: disabled, not yet connected, answered, refused and unanswered.
TEST_F(NatsClientTest, SSOStart) {
  acmeStore acme;
  Sinks sinks;
  // Runs the coroutine to completion; out starts as a "not run" failure so a coroutine that never
  // finished would show.
  auto runSSO = [](ssoStarter& s, std::string org) {
    base::Result<ds::UIServerSSOResponse> out = base::Fail("not run");
    http::testing::run([&]() -> boost::asio::awaitable<void> {
      out = co_await s.ssoStart(org, "https://ui.example/sso/callback");
    });
    return out;
  };

  // With no client the starter answers at once that NATS is off.
  auto disabled = ssoStarterFor(nullptr);
  auto off = runSSO(*disabled, "acme");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "NATS is not enabled");

  // A client that cannot connect fails the request at once instead of waiting for a reply.
  testopts::Scope unreachable{{"nats-server", "nats://127.0.0.1:1"}, {"nats-reconnect-time", "1h"}, {"nats-timeout", "1s"}, {"nats-ping-interval", "2s"}};
  auto early = std::make_shared<natsClient>(acme, sinks.make());
  early->start();
  auto notYet = runSSO(*ssoStarterFor(early), "acme");
  ASSERT_FALSE(notYet);
  EXPECT_EQ(notYet.error().message(), "not connected to the controller");
  early->stopAndClose();

  znats::testing::NatsServer server;
  testopts::Scope opts{{"nats-server", server.url()}, {"nats-timeout", "500ms"}, {"nats-reconnect-time", "100ms"}, {"nats-ping-interval", "2s"}, {"nats-ping-outs", "2"}};
  Controller ctl(server.url());
  // Answers by organization: "silent" gets nothing, "broken" gets an Error text the client turns
  // into a failure, any other gets a full response.
  auto responder = ctl.nc().Subscribe(subjects_.UIServerSSOStart(), [&](const znats::Msg& m) {
    auto req = znats::decodePayload<ds::UIServerSSORequest>(m.Data);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->Callback, "https://ui.example/sso/callback");
    if (req->Org == "silent") return;
    ds::UIServerSSOResponse resp;
    if (req->Org == "broken") {
      resp.Error = "organization broken has no identity provider configured";
    } else {
      // OrgID, HasIDP, LoginURL, StateToken, then an empty Error, as the checks below read them.
      resp = {42, true, "https://idp.example/auth?state=s1", "s1", ""};
    }
    ctl.nc().Publish(m.Reply, resp);
  });
  ASSERT_TRUE(ctl.nc().Flush());
  auto client = std::make_shared<natsClient>(acme, sinks.make());
  client->start();
  ASSERT_TRUE(eventually([&] { return client->connection() != nullptr; }));

  auto ok = runSSO(*client, "acme");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->OrgID, 42);
  EXPECT_TRUE(ok->HasIDP);
  EXPECT_EQ(ok->LoginURL, "https://idp.example/auth?state=s1");
  EXPECT_EQ(ok->StateToken, "s1");

  auto refused = runSSO(*client, "broken");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "organization broken has no identity provider configured");

  auto silent = runSSO(*client, "silent");
  ASSERT_FALSE(silent);
  // No answer within the 500 ms nats-timeout; only the start of the message is fixed, so only the
  // prefix is checked.
  EXPECT_EQ(silent.error().message().rfind("timeout waiting for reply on subject _INBOX.controller.", 0), 0u);
  client->stopAndClose();
}

// The fingerprint is 64 characters, the same for the same records and certificates, and changes
// when either an override value or a certificate ID changes.
TEST(NatsClient, Fingerprint) {
  auto a = configWith("cache", "1h", 1);
  auto fp = natsClient::configFingerprint(a.Configs, a.Certificates);
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->size(), 64u);
  EXPECT_EQ(*fp, *natsClient::configFingerprint(a.Configs, a.Certificates));
  auto b = configWith("cache", "2h", 1);
  EXPECT_NE(*fp, *natsClient::configFingerprint(b.Configs, b.Certificates));
  auto c = configWith("cache", "1h", 2);
  EXPECT_NE(*fp, *natsClient::configFingerprint(c.Configs, c.Certificates));
}

}  // namespace
}  // namespace uiserver
