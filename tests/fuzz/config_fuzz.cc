// The override list as the controller sends it and the override file holds
// it: decoding arbitrary JSON never crashes, what decodes encodes back to a
// text that decodes to the same records, and the records can be checked and
// read against ui-server's options.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "args/arg.h"
#include "args/override.h"
#include "ds/config.h"
#include "log/log.h"

namespace {
class Discard : public ulog::Writer {
 public:
  void writeLine(std::string_view) override {}
};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ulog::InitNewLogger(std::make_shared<Discard>(), ulog::kDebug);
  args::io().out = [](std::string_view) {};
  args::io().err = [](std::string_view) {};
  args::io().getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  if (!args::parseFlags("ui-server", "ui-server", {}).result) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = ds::ParseConfigList(text);
  if (!list) return 0;
  std::string encoded = ds::EncodeConfigList(*list);
  auto again = ds::ParseConfigList(encoded);
  if (!again || !(*again == *list)) std::abort();
  if (ds::EncodeConfigList(*again) != encoded) std::abort();
  (void)args::validateConfig({}, *list, "ui-server");
  if (*list) {
    for (const ds::Config& c : **list) {
      auto v = c.GetOverride();
      if (v && v->has() && v->String().empty() && v->kind() != ds::TypedValue::Kind::Text) std::abort();
    }
  }
  return 0;
}
