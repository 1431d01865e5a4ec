#pragma once
// Helpers for the unit tests of the proxy, its cookies and the browser
// guards: options at their defaults with single values changed, and the
// logger's lines captured.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "args/arg.h"
#include "args/testing.h"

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

}  // namespace uiserver::testing
