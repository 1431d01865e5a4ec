// Against a real nats-server on 127.0.0.1.
#include "znats/client.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "log/testing.h"
#include "znats/subject.h"
#include "znats/testing_server.h"

namespace znats {
namespace {

using namespace std::chrono_literals;


ulog::testing::LogCapture* capture() { return &ulog::testing::LogCapture::install(ulog::kDebug); }

struct Rec {
  static constexpr std::string_view kTypeName = "test.Rec";
  std::string Name;
  std::string MarshalJSON() const { return ds::MarshalJSON(ds::ojson{{"name", Name}}); }
  static base::Result<Rec> FromJSON(const ds::ojson& j) {
    Rec r;
    ds::FieldDecoder d("Rec");
    d.field("name", ds::into(&r.Name));
    if (auto e = d.decode(j); !e) return base::Fail(e.error());
    return r;
  }
};

std::unique_ptr<NatsWrapper> connect(const std::string& servers, std::string token = {}) {
  auto o = ClientOpts(2s, 100ms, 2s, "", "", "", token, "znats-test", false, 2);
  EXPECT_TRUE(o);
  auto nc = Connect(servers, std::move(*o));
  EXPECT_TRUE(nc) << (nc ? "" : nc.error().message());
  return nc ? std::move(*nc) : nullptr;
}

// Waits until `pred` holds.
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST(Client, TypedSubscriptionDecodesAndDropsBadMessages) {
  auto log = capture();
  testing::NatsServer server;
  auto nc = connect(server.url());
  ASSERT_TRUE(nc);
  EXPECT_TRUE(log->waitFor("Connected to NATS: " + server.url()));

  std::mutex mu;
  std::vector<std::string> got;
  auto sub = SubscribePayload<Rec>(*nc, "t.typed", [&](const std::string& subject, const std::string& reply, Rec r) {
    std::lock_guard lock(mu);
    got.push_back(subject + "|" + reply + "|" + r.Name);
  });
  ASSERT_TRUE(sub);
  ASSERT_TRUE(nc->Flush());

  ASSERT_TRUE(nc->Publish("t.typed", "{"));
  ASSERT_TRUE(nc->PublishBytes("t.typed", "\x1f\x8b"));
  ASSERT_TRUE(nc->Publish("t.typed", "null"));
  ASSERT_TRUE(nc->PublishRequest("t.typed", "r.1", Rec{"one"}));
  ASSERT_TRUE(nc->PublishGzip("t.typed", Rec{"two"}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == 2;
  }));
  EXPECT_EQ(got[0], "t.typed|r.1|one");
  EXPECT_EQ(got[1], "t.typed||two");
  std::string text = log->text();
  EXPECT_NE(text.find("could not unmarshal JSON for subject t.typed into type test.Rec: invalid JSON"),
            std::string::npos);
  EXPECT_NE(text.find("could not unmarshal JSON for subject t.typed into type test.Rec: gzip reader: "),
            std::string::npos);
  EXPECT_NE(text.find("subscribed to: t.typed"), std::string::npos);
}

TEST(Client, SubscriberChainStopsAtTheFirstFailure) {
  testing::NatsServer server;
  auto nc = connect(server.url());
  ASSERT_TRUE(nc);
  std::atomic<int> calls{0};
  PayloadHandler<Rec> h = [&](const std::string&, const std::string&, Rec) { ++calls; };
  auto s = NewSubscriber(*nc);
  s.AddPayload<Rec>("t.ok", h).AddPayload<Rec>("bad subject", h).AddPayload<Rec>("t.later", h);
  ASSERT_FALSE(s.Err());
  EXPECT_NE(s.Err().error().message().find("invalid subject"), std::string::npos);
  EXPECT_EQ(s.subscriptions().size(), 1u);
  ASSERT_TRUE(nc->Flush());
  ASSERT_TRUE(nc->Publish("t.later", Rec{"x"}));
  ASSERT_TRUE(nc->Publish("t.ok", Rec{"x"}));
  EXPECT_TRUE(eventually([&] { return calls == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls, 1);
}

TEST(Client, Request) {
  testing::NatsServer server;
  auto nc = connect(server.url());
  auto peer = connect(server.url());
  ASSERT_TRUE(nc && peer);

  // The responder answers by the request's text: a record, a gzipped one,
  // nothing, broken gzip, or twice.
  auto responder = peer->Subscribe("t.req", [&](const Msg& m) {
    if (m.Data == "plain") peer->Publish(m.Reply, Rec{"plain"});
    if (m.Data == "\"gzip\"") peer->PublishGzip(m.Reply, Rec{"zipped"});
    if (m.Data == "empty") peer->Publish(m.Reply, "");
    if (m.Data == "badgzip") peer->PublishBytes(m.Reply, "\x1f\x8b");
    if (m.Data == "late") {
      std::this_thread::sleep_for(300ms);
      peer->Publish(m.Reply, Rec{"late"});
    }
  });
  ASSERT_TRUE(responder);
  ASSERT_TRUE(peer->Flush());

  Rec r;
  std::string reply = ReplyTo("uiserver", "");
  ASSERT_TRUE(nc->Request("t.req", "plain", r, reply, 5s));
  EXPECT_EQ(r.Name, "plain");

  ASSERT_TRUE(nc->Request("t.req", std::string_view("\"gzip\""), r, ReplyTo("uiserver", ""), 5s));
  EXPECT_EQ(r.Name, "zipped");

  r.Name = "kept";
  ASSERT_TRUE(nc->Request("t.req", "empty", r, ReplyTo("uiserver", ""), 5s));
  EXPECT_EQ(r.Name, "kept");

  Msg raw;
  ASSERT_TRUE(nc->Request("t.req", "plain", raw, ReplyTo("uiserver", ""), 5s));
  EXPECT_EQ(raw.Data, R"({"name":"plain"})");

  reply = ReplyTo("uiserver", "");
  auto bad = nc->Request("t.req", "badgzip", r, reply, 5s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "gzip decompress reply on subject " + reply + ": gzip reader: unexpected EOF");

  reply = ReplyTo("uiserver", "");
  auto late = nc->Request("t.req", "late", r, reply, 100ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "timeout waiting for reply on subject " + reply);
  EXPECT_TRUE(late.error().is(base::ErrorKind::Timeout));
  std::this_thread::sleep_for(400ms);  // the late reply arrives and is dropped

  reply = ReplyTo("uiserver", "");
  auto none = nc->Request("t.nobody", "x", r, reply, 5s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no responders available for request on reply subject " + reply);

  auto malformed = nc->Request("t.req", "plain", r, "bad reply", 1s);
  ASSERT_FALSE(malformed);
  EXPECT_NE(malformed.error().message().find("error subscribing to reply subject bad reply"), std::string::npos);
}

TEST(Client, ConcurrentRequestsEachGetTheirOwnReply) {
  testing::NatsServer server;
  auto nc = connect(server.url());
  auto peer = connect(server.url());
  ASSERT_TRUE(nc && peer);
  auto echo = peer->Subscribe("t.echo", [&](const Msg& m) { peer->PublishBytes(m.Reply, m.Data); });
  ASSERT_TRUE(echo);
  ASSERT_TRUE(peer->Flush());
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      std::string got;
      auto r = nc->Request("t.echo", std::to_string(i), got, ReplyTo("uiserver", ""), 5s);
      if (r && got == std::to_string(i)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
}

TEST(Client, EventNoticesHidePasswordsAndFollowReconnects) {
  auto log = capture();
  int port = testing::freePort();
  auto server = std::make_unique<testing::NatsServer>(std::vector<std::string>{"--user", "bob", "--pass", "s3cret"},
                                                      port);
  std::string url = "nats://bob:s3cret@127.0.0.1:" + std::to_string(port);
  auto nc = connect(url);
  ASSERT_TRUE(nc);
  std::string hidden = "nats://bob:[hidden]@127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(log->waitFor("Connected to NATS: " + hidden));

  std::atomic<int> calls{0};
  auto sub = nc->Subscribe("t.after", [&](const Msg&) { ++calls; });
  ASSERT_TRUE(sub);

  server->stop();
  EXPECT_TRUE(log->waitFor("Disconnected from NATS: "));
  server->start();
  EXPECT_TRUE(log->waitFor("Reconnected to NATS: " + hidden));
  // The subscription was renewed on the new connection.
  auto other = connect(url);
  ASSERT_TRUE(other);
  ASSERT_TRUE(eventually([&] {
    other->PublishBytes("t.after", "x");
    return calls > 0;
  }));

  nc->Close();
  EXPECT_TRUE(log->waitFor("Closed connection to NATS: " + hidden));
  EXPECT_EQ(log->text().find("s3cret"), std::string::npos);
}

TEST(Client, ConnectFailures) {
  int port = testing::freePort();
  auto o = ClientOpts(1s, 100ms, 1s, "", "", "", "", "znats-test", false, 2);
  ASSERT_TRUE(o);
  auto nc = Connect("nats://u:pw@127.0.0.1:" + std::to_string(port), std::move(*o));
  ASSERT_FALSE(nc);
  EXPECT_EQ(nc.error().message().find("pw"), std::string::npos);

  testing::NatsServer server({"--auth", "right-token"});
  auto wrong = ClientOpts(1s, 100ms, 1s, "", "", "", "wrong-token", "znats-test", false, 2);
  auto denied = Connect(server.url(), std::move(*wrong));
  ASSERT_FALSE(denied);
  auto right = ClientOpts(1s, 100ms, 1s, "", "", "", "right-token", "znats-test", false, 2);
  EXPECT_TRUE(Connect(server.url(), std::move(*right)));
}

TEST(Client, ServerListForms) {
  testing::NatsServer open;
  testing::NatsServer auth({"--user", "u", "--pass", "p"});
  std::string port = std::to_string(open.port());
  std::string authPort = std::to_string(auth.port());
  for (std::string list : {"127.0.0.1:" + port, " nats://127.0.0.1:" + port + " , ", "u:p@127.0.0.1:" + authPort,
                           "nats://127.0.0.1:1,nats://u:p@127.0.0.1:" + authPort}) {
    auto o = ClientOpts(1s, 100ms, 1s, "", "", "", "", "znats-test", false, 2);
    auto nc = Connect(list, std::move(*o));
    EXPECT_TRUE(nc) << list << ": " << (nc ? "" : nc.error().message());
  }
}

TEST(Client, DestroyWithLiveSubscriptionsAndHandlers) {
  // A handler still running while the connection and its subscription go
  // away must not find its closure freed (run under the sanitizers).
  testing::NatsServer server;
  auto nc = connect(server.url());
  ASSERT_TRUE(nc);
  std::atomic<bool> inside{false};
  auto sub = nc->Subscribe("t.slow", [&](const Msg&) {
    inside = true;
    std::this_thread::sleep_for(200ms);
  });
  ASSERT_TRUE(sub);
  ASSERT_TRUE(nc->Flush());
  ASSERT_TRUE(nc->PublishBytes("t.slow", "x"));
  ASSERT_TRUE(eventually([&] { return inside.load(); }));
  sub->reset();
  nc.reset();
  std::this_thread::sleep_for(300ms);
}

}  // namespace
}  // namespace znats
