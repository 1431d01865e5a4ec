/*
 * Checks Config override records against the option registry, stores a list of them as the
 * override file and applies a file's records to a component's options. WriteOverrideConfig and
 * LoadOverrideConfig both run validateConfig first, and validateConfig runs ValidateFlag on each
 * record. Loading then compares each record with the option's current value and origin, and calls
 * SetValForFlag only where something differs. Withdrawing an override restores originalVal and
 * originalFrom, which parseFlags records at the end of parsing, so loading depends on parsing
 * having run first.
 */
#include "args/override.h"

#include <fmt/format.h>

#include "base/text.h"
#include "file/file.h"
#include "log/log.h"

namespace args {

base::Result<> ValidateFlag(std::string_view flag, std::string_view component, const ds::Config& record) {
  Registry& r = registry();
  // Dropped names pass before any lookup, so a record for one is accepted although no option
  // exists; LoadOverrideConfig later skips it because findArg finds nothing.
  if (r.deprecatedFlags.count(flag)) return {};
  Arg* a = findArg(component, flag);
  if (a == nullptr) {
    return base::Fail(fmt::format("{} is not a valid flag for type {}", base::quote(flag), component),
                      base::ErrorKind::Invalid);
  }
  // A non-overridable option is refused even when the record carries no override, so it cannot be
  // withdrawn either.
  if (!a->Overridable) {
    return base::Fail(fmt::format("{} is not possible to override.", a->Name), base::ErrorKind::Invalid);
  }
  if (a->validate) {
    // The default itself needs no check.
    if (a->Default.kind() == Value::Kind::Text && record.Override == a->Default.asText()) return {};
    // Without an override there is nothing to convert or check, so a withdrawal always passes
    // here.
    if (record.HasOverride) {
      // GetOverride converts the Override text by DataType; a conversion error is returned
      // unchanged.
      auto v = record.GetOverride();
      if (!v) return base::Fail(v.error());
      if (auto ok = a->validate(*v); !ok) return ok;
    }
  }
  return {};
}

base::Result<> validateConfig(const std::vector<Arg*>& list, const ds::ConfigList& records,
                              std::string_view component) {
  (void)list;
  // An absent list (null in the file) counts as empty and passes.
  if (!records) return {};
  for (const ds::Config& c : *records) {
    // private-token records get no check at all; LoadOverrideConfig also lets them past its
    // overridable filter.
    if (c.Flag == "private-token") continue;
    if (auto r = ValidateFlag(c.Flag, component, c); !r) return r;
  }
  return {};
}

namespace {
// An unknown component yields a shared empty list and leaves the map unchanged.
const std::vector<Arg*>& listOf(std::string_view component) {
  static const std::vector<Arg*> kNone;
  Registry& r = registry();
  auto it = r.optionLists.find(component);
  return it == r.optionLists.end() ? kNone : it->second;
}
}  // namespace

base::Result<> WriteOverrideConfig(std::string_view component, const std::string& path,
                                   const ds::ConfigList& records) {
  // The check comes before encoding and writing, so a refused list leaves the previous file and
  // every value as they were.
  if (auto r = validateConfig(listOf(component), records, component); !r) return r;
  std::string encoded = ds::EncodeConfigList(records);
  if (auto r = file::createFrom(path, encoded, 0); !r) {
    return base::Fail(base::Error::wrapping(
        fmt::format("failed to create override file {}, {}", path, r.error().message()), r.error()));
  }
  return {};
}

void SetValForFlag(std::string_view name, const Value& value, std::string_view origin,
                   std::string_view component, int64_t configSetID) {
  Arg* a = findArg(component, name);
  // A Value without content is ignored. This is how a record whose GetOverride gave no value
  // leaves the option unchanged.
  if (a == nullptr || !value.has()) return;
  // Three separate calls: setVal may log a type mismatch and keep the old value, while the origin
  // and id below are still set.
  a->setVal(value);
  a->setFrom(std::string(origin));
  a->setConfigSetID(configSetID);
}

OverrideLoad LoadOverrideConfig(std::string_view component, const std::string& path) {
  auto content = file::ReadAll(path);
  if (!content) {
    return {0, base::Fail(base::Error::wrapping(
                   fmt::format("failed to read {}, {}", path, content.error().message()), content.error()))};
  }
  auto json = ds::ParseJSON(*content);
  if (!json) {
    // Unlike a read or decode failure, text that is not JSON counts as success with nothing
    // applied.
    ulog::Warning("Invalid JSON in override file {}", path);
    return {0, {}};
  }
  auto records = ds::DecodeConfigList(*json);
  if (!records) {
    return {0, base::Fail(base::Error::wrapping(
                   fmt::format("failed to unmarshal config from file {}, {}", path, records.error().message()),
                   records.error()))};
  }
  // The whole list is checked before the first change, so one refused record stops the load with
  // nothing applied.
  if (auto r = validateConfig(listOf(component), *records, component); !r) return {0, r};
  if (!*records) return {0, {}};

  // Origins that only an applied override can produce.
  auto isOverrideOrigin = [](const std::string& from) {
    return from == ds::FlagFromOverride || from == ds::FlagFromConfigSet;
  };
  int count = 0;
  for (const ds::Config& c : **records) {
    Arg* a = findArg(component, c.Flag);
    // Unknown flags and dropped names are skipped without being counted; private-token is applied
    // although it is not overridable.
    if (a == nullptr || (!a->Overridable && a->Name != "private-token")) continue;
    Value next;
    if (c.HasOverride) {
      auto v = c.GetOverride();
      // Returns the count so far: earlier records stay applied and later ones are never reached.
      if (!v) return {count, base::Fail(v.error())};
      next = std::move(*v);
    }
    std::string curFrom = a->getFrom();
    Value cur = a->getVal();
    if (c.HasOverride) {
      // Only a differing value or origin leads to a change, so applying the same list twice logs
      // nothing, though each record is still counted.
      if (!(next == cur) || c.SetFrom != curFrom) {
        std::string label = c.SetFrom;
        // For example, SetFrom "configset" with id 12 is logged as "configset(12)".
        if (c.ConfigSetID > 0) label += fmt::format("({})", c.ConfigSetID);
        ulog::Info("Changing setting for {}: {} -> {} ({})", base::quote(a->Name), cur.String(),
                   next.String(), label);
        SetValForFlag(a->Name, next, c.SetFrom, component, c.ConfigSetID);
      }
    } else if ((cur == a->originalVal && curFrom == a->originalFrom) || isOverrideOrigin(a->originalFrom)) {
      // Nothing of ours to undo, unless an override put the default in place.
      if (cur == a->Default && isOverrideOrigin(curFrom)) {
        // Reached when the option is still at its start-up value and origin, or its start-up
        // origin was itself an override. Only a value equal to the default that is still marked as
        // an override is reset, to origin default with id 0.
        ulog::Info("Changing setting for {}: {} -> {} ({})", base::quote(a->Name), cur.String(),
                   a->Default.String(), ds::FlagFromDefault);
        SetValForFlag(a->Name, a->Default, ds::FlagFromDefault, component, 0);
      }
    } else {
      // The override was withdrawn: back to the start-up value and origin.
      ulog::Info("Changing setting for {}: {} -> {} ({})", base::quote(a->Name), cur.String(),
                 a->originalVal.String(), a->originalFrom);
      // For example, start-up "-cache 2h" (argument), then an override of 1h, then a withdrawal
      // gives 2h with origin argument again and id 0.
      SetValForFlag(a->Name, a->originalVal, a->originalFrom, component, 0);
    }
    // The count includes records that changed nothing.
    count++;
  }
  return {count, {}};
}

}  // namespace args
