/*
 * Keeps ui-server's override list in override.json under the base directory. applyConfig creates
 * the directory, writes the list, loads it back into the options and reloads the logger settings,
 * all under one process-wide mutex; loadConfigOnStartup only loads a file that already exists.
 */
#include "ui-server/override_config.h"

#include <mutex>

#include "args/getters.h"
#include "args/override.h"
#include "file/file.h"
#include "log/log.h"

namespace uiserver {

namespace {
// The controller link can deliver two lists at once (its start-up request
// and a broadcast); writing and loading the file must not interleave.
std::mutex gApplyMutex;
constexpr const char* kComponent = "ui-server";
}  // namespace

std::string overrideFile() { return file::Join(args::GetUIServerBaseDir(), "override.json"); }

base::Result<> applyConfig(const ds::ConfigList& records) {
  std::lock_guard lock(gApplyMutex);
  std::string path = overrideFile();
  size_t slash = path.rfind('/');
  // The file's directory: "/a/b/override.json" gives "/a/b", "/override.json" gives "/", a path
  // with no slash gives ".".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (auto r = file::MkdirAll(dir, 0755); !r) return base::Fail(base::Wrap("creating base dir", r.error()));
  if (auto r = args::WriteOverrideConfig(kComponent, path, records); !r) {
    return base::Fail(base::Wrap("writing config override", r.error()));
  }
  args::OverrideLoad loaded = args::LoadOverrideConfig(kComponent, path);
  if (!loaded.result) return base::Fail(base::Wrap("loading config override", loaded.result.error()));
  // Nothing loaded, as with an empty or absent list, means no reload and no "Configuration
  // reloaded" line.
  if (loaded.count > 0) reloadConfig();
  return {};
}

void loadConfigOnStartup() {
  std::string path = overrideFile();
  // No file is the normal first start and logs nothing.
  if (!file::Exists(path)) return;
  args::OverrideLoad loaded = args::LoadOverrideConfig(kComponent, path);
  if (!loaded.result) {
    ulog::Error("Failed to load config override {}: {}", path, loaded.result.error().message());
    return;
  }
  reloadConfig();
}

void reloadConfig() {
  std::string level = args::GetLog();
  ulog::SetLogLevel(ulog::GetLogLevelID(level));
  ulog::SetLogTimestamp(args::GetLogTimestamp());
  ulog::Info("Configuration reloaded (log level: {})", level);
}

}  // namespace uiserver
