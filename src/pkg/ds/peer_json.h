#pragma once
// JSON as the system's peers write and read it.
//
// Writing: compact, keys in the order they were added (ordered_json), and in
// strings <, >, &, U+2028 and U+2029 escaped as \u003c, \u003e, \u0026,
// \u2028, \u2029, other control characters as \u00xx except \b \f \n \r \t,
// and bytes that are not UTF-8 replaced by U+FFFD.
//
// Reading: a record's keys are matched exactly or, failing that, without
// regard to case; unknown keys are ignored; a null leaves the field as it was;
// a value of the wrong JSON type is an error naming the record and key.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "ds/time.h"

namespace ds {

using ojson = nlohmann::ordered_json;

// Appends `s` as a JSON string (with quotes) in the peers' escaping.
void AppendJSONString(std::string& out, std::string_view s);
// The compact text of `v` in the peers' escaping.
std::string MarshalJSON(const ojson& v);
// Parses a JSON text without throwing; errors are of kind Invalid.
base::Result<ojson> ParseJSON(std::string_view text);

// Decodes the members of one JSON object into the fields of a record.
class FieldDecoder {
 public:
  using Fn = std::function<base::Result<>(const ojson& value, const std::string& where)>;
  // `record` names the record in error texts ("CertificateTLS").
  explicit FieldDecoder(std::string record) : record_(std::move(record)) {}
  FieldDecoder& field(std::string key, Fn fn);
  // Applies every member of `obj` in document order. A null `obj` changes
  // nothing; anything else that is not an object is an error.
  base::Result<> decode(const ojson& obj) const;

 private:
  std::string record_;
  std::vector<std::pair<std::string, Fn>> fields_;
};

// Typed field readers for FieldDecoder; null leaves the target unchanged.
FieldDecoder::Fn into(std::string* out);
FieldDecoder::Fn into(int64_t* out);
FieldDecoder::Fn into(bool* out);
FieldDecoder::Fn into(std::optional<std::vector<std::string>>* out);
FieldDecoder::Fn into(std::optional<Time>* out);
FieldDecoder::Fn into(ojson* out);  // any value, kept as it is

// The text "json: cannot unmarshal <kind> into field <where> of type <type>".
base::Error typeError(const ojson& value, const std::string& where, std::string_view type);

// JSON values of our record fields, for building ordered_json objects.
ojson toJSON(const std::optional<std::vector<std::string>>& list);  // null when absent
ojson toJSON(const std::optional<Time>& t);                          // null when absent

}  // namespace ds
