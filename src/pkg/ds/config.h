#pragma once
// Config: one configuration value or override of one component, as the
// controller sends it and as the override file stores it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ds/peer_json.h"
#include "ds/time.h"
#include "ds/typed_value.h"
#include "ds/types.h"

namespace ds {

struct Config {
  int64_t ID = 0;                      // "id"
  int64_t ConfigSetID = 0;             // "configSetID"
  bool HasOverride = false;            // "hasOverride"
  ComponentType Type;                  // "type"
  std::string Name;                    // "name"
  std::string Flag;                    // "flag": the option name
  std::string Override;                // "override": read by DataType
  std::string Value;                   // "value"
  std::string FallbackValue;           // "fallbackValue", left out when empty
  int64_t FallbackConfigSetID = 0;     // "fallbackConfigSetID"
  FlagFromType FallbackSetFrom;        // "fallbackSetFrom"
  std::string DataType;                // "dataType", left out when empty
  FlagFromType SetFrom;                // "setFrom"
  std::string Default;                 // "default", left out when empty
  std::string Description;             // "description", left out when empty
  bool Overridable = false;            // "overridable", left out when false
  std::string Error;                   // "error", left out when empty
  std::optional<std::vector<std::string>> Detected;  // "detected"; null when absent
  std::optional<Time> CreatedAt;       // "createdAt", left out when absent
  std::optional<Time> UpdatedAt;       // "updatedAt", left out when absent

  // Override read by DataType: "string" as is; "int", "int32", "int64" as a
  // signed decimal (64-bit value); "uint", "uint32", "uint64" as decimal
  // digits (unsigned 64-bit value); "float32", "float64"; "bool" (1 t T TRUE
  // true True, 0 f F FALSE false False); "time.duration". Any other DataType
  // gives no value and no error. Errors: "value must be an integer (e.g. 10)
  // for <flag>", "... a float (e.g. 10.11) ...", "... a boolean ('true' or
  // 'false') ...", "... a duration (e.g. 10s) ...".
  base::Result<TypedValue> GetOverride() const;

  friend bool operator==(const Config&, const Config&) = default;
};

// A list of records. An absent list (JSON null) is kept apart from an
// empty one ([]), because each is written back as it came.
using ConfigList = std::optional<std::vector<Config>>;

// Appends the record as one compact JSON object, keys in declared order.
void AppendConfigJSON(std::string& out, const Config& c);
// "null" for an absent list, else "[...]" on one line.
std::string EncodeConfigList(const ConfigList& list);

// Decodes one record: keys matched exactly or without regard to case,
// unknown keys ignored, null values skipped; a value of the wrong JSON type
// is an error naming the field ("json: cannot unmarshal string into field
// Config.id of type int64"). JSON null gives an empty record.
base::Result<Config> DecodeConfig(const ojson& v);
// Decodes a list: null gives an absent list; anything but an array or null
// is an error.
base::Result<ConfigList> DecodeConfigList(const ojson& v);
// Parses and decodes; invalid JSON gives an error of kind Invalid.
base::Result<ConfigList> ParseConfigList(std::string_view text);

}  // namespace ds
