#pragma once
// The controller's configuration overrides for ui-server: the override file
// in the base directory, applying a list received from the controller, and
// applying the stored list at start.
#include <string>

#include "base/error.h"
#include "ds/config.h"

namespace uiserver {

// base-dir joined with "override.json".
std::string overrideFile();

// Applies the complete list of Config records received for this ui-server.
// Pass the list exactly as decoded: an absent list (JSON null) is stored as
// null, an empty one as []. On success the list is stored in the override
// file and every option it names is in the state it asks for, and the
// logger's level and timestamps follow log and log-timestamp. The returned
// error's text is what the controller gets as the answer:
//   "writing config override: <check error>"  the list was refused; the
//       file and all options are as they were;
//   "creating base dir: ...", "writing config override: failed to create
//       override file <path>, ..."  nothing was stored or applied;
//   "loading config override: ..."  the list is stored and the records
//       before the failing one are applied.
// Calls from several threads are serialised: one list is written and
// applied completely before the next.
base::Result<> applyConfig(const ds::ConfigList& records);

// Applies the stored override file, if there is one, before serving starts.
// A failure is logged ("Failed to load config override <path>: <error>")
// and the start goes on.
void loadConfigOnStartup();

// Sets the logger's level and timestamps from the options log and
// log-timestamp and logs "Configuration reloaded (log level: <log>)".
void reloadConfig();

}  // namespace uiserver
