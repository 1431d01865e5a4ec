#pragma once
// The option record and the registry tables. Components use ParseFlags
// (args.h), the getters (getters.h) and the override operations
// (override.h); this header is for those and for tests.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args/flagset.h"
#include "base/error.h"
#include "ds/types.h"

namespace args {

// One option. Name, descriptions, Default, the marks and the hooks are set
// at registration and never change afterwards (only Descr, which
// ParseFlags replaces by the wrapped help text, before other tasks start);
// val, From and ConfigSetID are guarded by `mutex`.
struct Arg {
  std::string Name;
  std::string Descr;
  std::string shortDescr;  // the description as registered, on one line
  std::string err;         // carried, not consulted
  Value Default;
  FlagCell* v = nullptr;   // the command-line parser's cell, set by ParseFlags
  Value val;
  Value originalVal;       // val as ParseFlags left it
  bool skip = false;       // left out of the generated configuration
  bool hideValue = false;  // shown empty in the generated configuration
  bool allowEmpty = false; // an empty text is fine even with a non-empty default
  bool Overridable = false;
  ds::FlagFromType From;
  ds::FlagFromType originalFrom;  // From as ParseFlags left it
  int64_t ConfigSetID = 0;
  std::vector<std::string> detected;
  mutable std::shared_mutex mutex;
  // Checks a candidate value, or the current value when given no value;
  // a candidate of another type than the option's is refused.
  std::function<base::Result<>(const Value&)> validate;
  // Adjusts the current value after all checks passed (start only).
  std::function<base::Result<>()> set;

  // Stores `value` coerced to the option's type: integers take int, int64
  // and int32 values, unsigned options uint, uint64 and uint32, floats
  // float64 and float32 (other values ignored silently); text, boolean and
  // duration options take only their own type, anything else is logged
  // ("Invalid Type for <name>, was: <type> expected: <type>") and dropped.
  void setVal(const Value& value);
  Value getVal() const;
  void setFrom(ds::FlagFromType from);
  ds::FlagFromType getFrom() const;
  void setConfigSetID(int64_t id);
  int64_t getConfigSetID() const;

  // Typed reads under the shared lock, for the getters; a value of another
  // kind reads as the type's zero.
  std::string readText() const;
  int64_t readInt() const;
  bool readBool() const;
  base::Duration readDuration() const;
};

struct legacyFlag {
  std::string Now;  // current option name; empty when the option was dropped
  bool Invert = false;
  bool Merge = false;
};

struct Registry {
  std::vector<std::unique_ptr<Arg>> records;
  // component -> its options in list order
  std::map<std::string, std::vector<Arg*>, std::less<>> optionLists;
  // component -> option name -> record
  std::map<std::string, std::map<std::string, Arg*, std::less<>>, std::less<>> optionIndex;
  // component -> option name -> default replacing the record's own
  std::map<std::string, std::map<std::string, Value, std::less<>>, std::less<>> componentDefaults;
  // component -> legacy option name -> what it became
  std::map<std::string, std::map<std::string, legacyFlag, std::less<>>, std::less<>> legacyFlags;
  // names every component accepts and ignores
  std::set<std::string, std::less<>> deprecatedFlags;
};

// The registry, built on first use (before ParseFlags runs).
Registry& registry();
// The record of `name` in `component`'s index, or nullptr.
Arg* findArg(std::string_view component, std::string_view name);
// The default of `a` for `component`: componentDefaults, else a->Default.
Value componentDefault(std::string_view component, const Arg& a);

// Where the registry writes standard output (WARNING lines, the generated
// configuration) and standard error (usage, command-line errors), and how it
// reads the environment. The defaults write to descriptors 1 and 2 and read
// the process environment; tests and fuzzers replace them.
struct Io {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  std::function<std::optional<std::string>(const std::string&)> getenv;
};
Io& io();
Io defaultIo();

// The outcome of parseFlags: the result, and the exit status the process
// must end with when the command line asks for it (0 after -h, 2 after a
// syntax error; the message and usage are already written).
struct ParseOutcome {
  base::Result<> result;
  std::optional<int> exitStatus;
};
// ParseFlags without ending the process: `program` is argv[0] (for the
// usage text), `arguments` the rest.
ParseOutcome parseFlags(std::string_view component, std::string_view program,
                        const std::vector<std::string>& arguments);

// The help text of a description: words joined by single spaces, each
// preceded by one, a line break before a word that would take the line past
// 73 characters.
std::string wrapDescription(std::string_view descr);
// "ZELKOR_UI_SERVER_..." value for `name` from the legacy environment and
// the variable it came from; both empty when none is set.
std::pair<std::string, std::string> legacyEnv(std::string_view name, std::string_view component);
// Replaces legacy and dropped option names (printing a WARNING line for
// each) and appends the collected values of the renamed options.
std::vector<std::string> rewriteArgs(const std::vector<std::string>& arguments,
                                     const std::set<std::string>& defined, std::string_view component);
// Writes the generated configuration file to io().out.
void printConfig(const std::vector<Arg*>& list, std::string_view component);
// Records values detected on the host; nothing to detect for ui-server.
void detectDefaultValues(std::string_view component);

}  // namespace args
