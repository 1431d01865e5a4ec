// What reading an option costs where it is read per request: a getter takes
// the option's read lock and copies the value out, so that an override
// applied meanwhile is seen on the next call.
#include <benchmark/benchmark.h>

#include "args/arg.h"
#include "args/getters.h"
#include "log/log.h"

namespace {

void setup() {
  static bool done = [] {
    args::io().out = [](std::string_view) {};
    args::io().getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    return args::parseFlags("ui-server", "ui-server", {}).result.has_value();
  }();
  if (!done) std::abort();
}

// A boolean: lock, load, unlock.
void BM_GetterBool(benchmark::State& state) {
  setup();
  for (auto _ : state) benchmark::DoNotOptimize(args::GetSecureCookies());
}
BENCHMARK(BM_GetterBool);
BENCHMARK(BM_GetterBool)->Threads(2);

// A duration, as the static file handler reads cache per response.
void BM_GetterDuration(benchmark::State& state) {
  setup();
  for (auto _ : state) benchmark::DoNotOptimize(args::GetCache());
}
BENCHMARK(BM_GetterDuration);

// A short text (fits the small-string buffer: no allocation).
void BM_GetterShortText(benchmark::State& state) {
  setup();
  for (auto _ : state) benchmark::DoNotOptimize(args::GetXFrameOptions());
}
BENCHMARK(BM_GetterShortText);

// The longest per-request text, the default Content-Security-Policy: one
// allocation and copy per call.
void BM_GetterLongText(benchmark::State& state) {
  setup();
  for (auto _ : state) benchmark::DoNotOptimize(args::GetCSP());
}
BENCHMARK(BM_GetterLongText);
BENCHMARK(BM_GetterLongText)->Threads(2);

}  // namespace
