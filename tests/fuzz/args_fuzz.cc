// The command line of ui-server on arbitrary arguments: the input is split
// at NUL bytes into arguments; an argument "ENV:NAME=value" becomes an
// environment variable instead. Checks: no crash; -h and syntax errors end
// with their statuses and the usage text; a successful parse leaves every
// option with a value of its type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args/arg.h"
#include "log/log.h"

namespace {

class Discard : public ulog::Writer {
 public:
  void writeLine(std::string_view) override {}
};

std::string gOut, gErr;
std::map<std::string, std::string> gEnv;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ulog::InitNewLogger(std::make_shared<Discard>(), ulog::kDebug);
  args::io().out = [](std::string_view s) { gOut.append(s); };
  args::io().err = [](std::string_view s) { gErr.append(s); };
  args::io().getenv = [](const std::string& n) -> std::optional<std::string> {
    auto it = gEnv.find(n);
    if (it == gEnv.end()) return std::nullopt;
    return it->second;
  };
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> arguments;
  gEnv.clear();
  gOut.clear();
  gErr.clear();
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); i++) {
    if (i < in.size() && in[i] != '\0') continue;
    std::string_view a = in.substr(start, i - start);
    start = i + 1;
    if (a.substr(0, 4) == "ENV:") {
      size_t eq = a.find('=');
      if (eq != std::string_view::npos) gEnv[std::string(a.substr(4, eq - 4))] = std::string(a.substr(eq + 1));
      continue;
    }
    // The configuration file would be read from anywhere (a FIFO, a
    // device); the reader has a fuzzer of its own.
    std::string_view name = a;
    while (!name.empty() && name[0] == '-') name.remove_prefix(1);
    if (a.size() > name.size() && name.substr(0, 6) == "config") return 0;
    arguments.emplace_back(a);
  }
  if (gEnv.count("ZELKOR_CONTROLLER_CONFIG")) gEnv.erase("ZELKOR_CONTROLLER_CONFIG");

  args::ParseOutcome r = args::parseFlags("ui-server", "ui-server", arguments);
  if (r.exitStatus) {
    if (*r.exitStatus != 0 && *r.exitStatus != 2) std::abort();
    if (gErr.find("Usage of ui-server:\n") == std::string::npos) std::abort();
    if (*r.exitStatus == 0 && gErr.rfind("Usage of ui-server:\n", 0) != 0) std::abort();
    return 0;
  }
  if (!gErr.empty()) std::abort();
  if (!r.result) return 0;
  for (args::Arg* a : args::registry().optionLists["ui-server"]) {
    args::Value v = a->getVal();
    if (v.kind() != a->Default.kind()) std::abort();
    if (!(a->originalVal == v)) std::abort();
  }
  return 0;
}
