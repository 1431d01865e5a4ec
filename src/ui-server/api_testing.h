#pragma once
// Helpers for the unit tests of the proxy, its cookies, the browser guards
// and single sign-on: options at their defaults with single values changed,
// the logger's lines captured, and a gateway that tests script.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "args/arg.h"
#include "args/testing.h"
#include "ui-server/gateway_client.h"

namespace uiserver::testing {

// Puts every option of ui-server back to its default (as a start without
// arguments or environment would) and captures the log at debug level.
inline args::testing::LogCapture& resetOptions() {
  auto& log = args::testing::LogCapture::install();
  {
    args::testing::CapturedIo io;
    auto r = args::testing::parseUI({});
    EXPECT_TRUE(r.result) << r.result.error().message();
  }
  ulog::SetLogLevel(ulog::kDebug);
  log.take();
  return log;
}

inline void setOption(std::string_view name, const args::Value& v) {
  args::Arg* a = args::findArg("ui-server", name);
  ASSERT_NE(a, nullptr) << name;
  a->setVal(v);
}
inline void setText(std::string_view name, std::string v) { setOption(name, args::Value::ofText(std::move(v))); }
inline void setBool(std::string_view name, bool v) { setOption(name, args::Value::ofBool(v)); }

// Counts how often `needle` occurs in `hay`.
inline int count(std::string_view hay, std::string_view needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

// What the fake gateway saw of one call.
struct seenCall {
  std::string method, url;
  http::Headers headers;
  std::string body;
};

// Stands in for the gateway: records each call, reading its body, and
// answers with whatever `answer` gives (200 "{}" unless a test says otherwise).
class fakeGateway : public gatewayClient {
 public:
  boost::asio::awaitable<base::Result<gatewayResponse>> roundTrip(gatewayRequest& req) override {
    seenCall c{req.method, req.url, req.headers, {}};
    if (req.body) {
      char buf[1000];
      for (;;) {
        auto n = co_await req.body->read(buf);
        if (!n || *n == 0) break;
        c.body.append(buf, *n);
      }
    }
    calls.push_back(c);
    co_return answer(c);
  }
  static base::Result<gatewayResponse> reply(int status, std::string body) {
    gatewayResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  std::vector<seenCall> calls;
  std::function<base::Result<gatewayResponse>(const seenCall&)> answer = [](const seenCall&) {
    return reply(200, "{}");
  };
};

}  // namespace uiserver::testing
