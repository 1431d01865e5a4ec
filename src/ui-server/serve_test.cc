/*
 * Checks the helpers of serve that need no listener: the effective write timeout and its warning,
 * the listener settings, and the listen address. Option values are set through testopts::Scope
 * before each call, because writeTimeout and listenerOptions read them on every call.
 */
#include "ui-server/serve.h"

#include <chrono>

#include <gtest/gtest.h>

#include "test_options.h"

namespace uiserver {
namespace {

using namespace std::chrono_literals;

// Each case traces max(write, compile + 10s). 30s and 60s give 70s, which differs from 30s and so
// brings the warning. 70s and 60s give 70s unchanged and no warning. 0s and -5s come back as
// configured, whatever compile-timeout is.
TEST(WriteTimeout, NeverShorterThanTheGatewayWait) {
  struct Case {
    const char* write;
    const char* compile;
    base::Duration want;
    const char* warning;
  } cases[] = {
      {"30s", "60s", 70s,
       "Using a write-timeout of 1m10s instead of the configured 30s, so the api-gw (compile-timeout 1m0s) can "
       "answer before the response deadline"},
      {"1m", "1m", 70s,
       "Using a write-timeout of 1m10s instead of the configured 1m0s, so the api-gw (compile-timeout 1m0s) can "
       "answer before the response deadline"},
      {"2m", "60s", 120s, ""},
      {"70s", "60s", 70s, ""},
      {"0s", "10m", 0s, ""},     // no write timeout at all
      {"-5s", "10m", -5s, ""},   // likewise
      {"1s", "0s", 10s,
       "Using a write-timeout of 10s instead of the configured 1s, so the api-gw (compile-timeout 0s) can answer "
       "before the response deadline"},
  };
  for (const auto& c : cases) {
    testopts::Scope opts({{"write-timeout", c.write}, {"compile-timeout", c.compile}});
    EXPECT_EQ(writeTimeout(), c.want) << c.write << " " << c.compile;
    EXPECT_EQ(writeTimeoutWarning(), c.warning) << c.write << " " << c.compile;
  }
}

TEST(ListenerOptions, FromOptionsAndFixedLimits) {
  testopts::Scope opts({{"read-timeout", "45s"}, {"write-timeout", "30s"}, {"compile-timeout", "1m"}});
  http::ServerOptions o = listenerOptions("127.0.0.1:8080");
  EXPECT_EQ(o.address, "127.0.0.1:8080");
  EXPECT_EQ(o.readTimeout, 45s);
  // 30s is below 1m plus 10s, so the write timeout is raised to 70s.
  EXPECT_EQ(o.writeTimeout, 70s);
  EXPECT_EQ(o.readHeaderTimeout, 10s);
  EXPECT_EQ(o.idleTimeout, 120s);
  opts.set("read-timeout", "0s");
  EXPECT_EQ(listenerOptions("x:1").readTimeout, 0s);
}

TEST(ListenAddress, BracketsIPv6Literals) {
  EXPECT_EQ(listenAddress("0.0.0.0", 8080), "0.0.0.0:8080");
  EXPECT_EQ(listenAddress("ui.example.com", 443), "ui.example.com:443");
  // An empty host still gives ":port". "[::]" holds a colon but already starts with a bracket, so
  // it is not wrapped a second time.
  EXPECT_EQ(listenAddress("", 8080), ":8080");
  EXPECT_EQ(listenAddress("::1", 8443), "[::1]:8443");
  EXPECT_EQ(listenAddress("[::]", 80), "[::]:80");
}

}  // namespace
}  // namespace uiserver
