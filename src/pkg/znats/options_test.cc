#include "znats/options.h"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

namespace znats {
namespace {

using std::chrono::seconds;

TEST(Options, ConnectionName) {
  EXPECT_EQ(connectionName("ui-server", "web1", 4242), "ui-server-web1-4242");
  EXPECT_EQ(connectionName("ui-server", "", 4242), "ui-server-4242");
}

TEST(Options, HidePassword) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"localhost:4222", "localhost:4222"},
      {"nats://user:secret@host:4222", "nats://user:[hidden]@host:4222"},
      {"user:secret@host:4222", "user:[hidden]@host:4222"},
      {"nats://a:x@h1:1,nats://b:y@h2:2", "nats://a:[hidden]@h1:1,nats://b:[hidden]@h2:2"},
      {"a,b,,", "a,b"},
      {"nats://u:p@h,", "nats://u:[hidden]@h"},
      // Another scheme's colon comes first, so the user name goes too.
      {"tls://user:secret@host:4222", "tls:[hidden]@host:4222"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HidePassword(c.in), c.want) << c.in;
}

base::Result<ClientOptions> opts(seconds connect, seconds reconnect, seconds ping, std::string ca = {},
                                 std::string cert = {}, std::string key = {}) {
  return ClientOpts(connect, reconnect, ping, ca, cert, key, "tok", "ui-server", false, 2);
}

TEST(Options, ZeroTimesAreRefusedInOrder) {
  struct Case {
    int connect, reconnect, ping;
    std::string want;
  } cases[] = {
      {0, 0, 0, "time between reconnects cannot be 0"},
      {1, 0, 0, "time between reconnects cannot be 0"},
      {0, 1, 0, "ping interval cannot be 0"},
      {0, 1, 1, "connect timeout cannot be 0"},
      {1, -1, 1, "time between reconnects cannot be negative"},
  };
  for (const auto& c : cases) {
    auto r = opts(seconds(c.connect), seconds(c.reconnect), seconds(c.ping));
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto ok = opts(seconds(1), seconds(1), seconds(1));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->opts);
  EXPECT_EQ(ok->name.rfind("ui-server-", 0), 0u);
}

TEST(Options, TLSMaterialErrors) {
  std::string dir = ::testing::TempDir();
  std::string notPEM = dir + "/znats-not-a-cert.pem";
  std::ofstream(notPEM) << "hello\n";

  auto missing = opts(seconds(1), seconds(1), seconds(1), "/nonexistent/ca.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "nats: error loading or parsing rootCA file: open /nonexistent/ca.pem: No such file or directory");

  auto empty = opts(seconds(1), seconds(1), seconds(1), notPEM);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "nats: failed to parse root certificate from \"" + notPEM + "\"");

  auto cert = opts(seconds(1), seconds(1), seconds(1), "", "/nonexistent/c.pem", "/nonexistent/k.pem");
  ASSERT_FALSE(cert);
  EXPECT_EQ(cert.error().message().rfind("nats: error loading client certificate: open /nonexistent/c.pem", 0), 0u);

  auto bad = opts(seconds(1), seconds(1), seconds(1), "", notPEM, notPEM);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("nats: error loading client certificate: ", 0), 0u);

  // Only one of certificate and key: no client certificate at all.
  EXPECT_TRUE(opts(seconds(1), seconds(1), seconds(1), "", "/nonexistent/c.pem", ""));
  std::remove(notPEM.c_str());
}

}  // namespace
}  // namespace znats
