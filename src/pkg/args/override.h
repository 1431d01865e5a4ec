#pragma once
// The controller's overrides: checking a list of Config records against the
// registry, storing it as the override file and applying it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "args/arg.h"
#include "base/error.h"
#include "ds/config.h"

namespace args {

// Accepts a record for `flag` when the flag is a dropped one, or an option
// of `component` that may be overridden and whose check (if any) passes the
// override value. Errors: "<q> is not a valid flag for type <component>",
// "<name> is not possible to override.", a reading error of GetOverride, or
// the option's check error.
base::Result<> ValidateFlag(std::string_view flag, std::string_view component, const ds::Config& record);

// ValidateFlag over every record except "private-token"; the first error.
// (`list` is the component's option list; it is not consulted.)
base::Result<> validateConfig(const std::vector<Arg*>& list, const ds::ConfigList& records,
                              std::string_view component);

// Checks the records, then replaces the file at `path` with them as one JSON
// array (null for an absent list). The file is replaced as a whole: a
// failure leaves the previous file as it was. Errors: the check's error,
// "failed to create override file <path>, <cause>".
base::Result<> WriteOverrideConfig(std::string_view component, const std::string& path,
                                   const ds::ConfigList& records);

// The outcome of LoadOverrideConfig: how many records were processed, and
// the error that stopped it (records before it stay applied).
struct OverrideLoad {
  int count = 0;
  base::Result<> result;
};

// Reads the file at `path`, checks its records and applies them: an option
// named by a record with an override takes its value (origin SetFrom,
// config-set id ConfigSetID); one named by a record without an override goes
// back to its start-up value and origin. Each change is logged at info level
// ("Changing setting for <q>: <old> -> <new> (<origin>)"). A file that is
// not JSON is logged as a warning and gives count 0 and no error.
OverrideLoad LoadOverrideConfig(std::string_view component, const std::string& path);

// Sets value, origin and config-set id of option `name` of `component`
// (three separate lock holds). No value, or no such option: nothing changes.
void SetValForFlag(std::string_view name, const Value& value, std::string_view origin,
                   std::string_view component, int64_t configSetID);

}  // namespace args
