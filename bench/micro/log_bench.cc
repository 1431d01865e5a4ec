// What a debug message costs in a server running at the usual level (info):
// the level check alone, before any formatting.
#include <benchmark/benchmark.h>

#include <string>

#include "log/log.h"

namespace {

void BM_SuppressedDebug(benchmark::State& state) {
  ulog::SetLogLevel(ulog::kInfo);
  std::string path = "/api/v1/agents";
  int status = 200;
  for (auto _ : state) {
    ulog::Debug("proxied {} with status {}", path, status);
  }
}
BENCHMARK(BM_SuppressedDebug);
BENCHMARK(BM_SuppressedDebug)->Threads(2);

// For scale: the formatting that suppression saves.
void BM_FormatOnly(benchmark::State& state) {
  std::string path = "/api/v1/agents";
  int status = 200;
  for (auto _ : state) {
    auto s = fmt::format("proxied {} with status {}", path, status);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FormatOnly);

}  // namespace

