// The configuration file reader on arbitrary content: no crash, and what it
// accepts can be looked up by every section and key it reports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "ini/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  ini::Reader r;
  auto parsed = r.Parse(content);
  if (!parsed) {
    // A failed parse leaves nothing behind.
    if (r.Get("global")) std::abort();
    return 0;
  }
  // Every item line must be findable again through its section, in any case.
  std::string section = "global";
  for (std::string_view raw : base::split(content, '\n')) {
    std::string_view line = base::trimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      section = std::string(base::trimSpace(line.substr(1, line.size() - 2)));
      if (!r.Get(base::toUpper(section))) std::abort();
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) std::abort();  // the parse should have failed
    auto item = r.GetItem(section, base::toUpper(base::trimSpace(line.substr(0, eq))));
    if (!item || item->Value != base::trimSpace(line.substr(eq + 1))) std::abort();
  }
  return 0;
}
