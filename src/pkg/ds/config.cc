#include "ds/config.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"

namespace ds {

namespace {

bool parseSigned(std::string_view s, int bits, int64_t* out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  uint64_t limit = bits == 32 ? uint64_t{1} << 31 : uint64_t{1} << 63;  // magnitude of the minimum
  uint64_t v = 0;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    if (v > (limit - static_cast<uint64_t>(c - '0')) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!neg && v > limit - 1) return false;
  *out = neg ? static_cast<int64_t>(uint64_t{0} - v) : static_cast<int64_t>(v);
  return true;
}

bool parseUnsigned(std::string_view s, int bits, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t max = bits == 32 ? uint64_t{0xFFFFFFFF} : std::numeric_limits<uint64_t>::max();
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// A decimal floating-point number with an optional sign and exponent, or
// inf/infinity/nan in any case. Out of range for the size is an error.
bool parseFloat(std::string_view s, bool is32, double* out) {
  if (s.empty()) return false;
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (base::iequals(body, "inf") || base::iequals(body, "infinity")) {
    *out = neg ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (base::iequals(body, "nan")) {
    *out = std::nan("");
    return true;
  }
  if (body.empty() || body[0] == '+' || body[0] == '-') return false;
  if (is32) {
    float f;
    auto r = std::from_chars(body.data(), body.data() + body.size(), f, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return false;
    *out = neg ? -double{f} : double{f};
    return true;
  }
  double d;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return false;
  *out = neg ? -d : d;
  return true;
}

base::Error mustBe(std::string_view what, const std::string& flag) {
  return base::Error(fmt::format("value must be {} for {}", what, flag), base::ErrorKind::Invalid);
}

}  // namespace

base::Result<TypedValue> Config::GetOverride() const {
  const std::string& t = DataType;
  if (t == "string") return TypedValue::ofText(Override);
  if (t == "int" || t == "int32" || t == "int64") {
    int64_t v;
    if (!parseSigned(Override, t == "int32" ? 32 : 64, &v)) {
      return base::Fail(mustBe("an integer (e.g. 10)", Flag));
    }
    return TypedValue::ofInt64(v);
  }
  if (t == "uint" || t == "uint32" || t == "uint64") {
    uint64_t v;
    if (!parseUnsigned(Override, t == "uint32" ? 32 : 64, &v)) {
      return base::Fail(mustBe("an integer (e.g. 10)", Flag));
    }
    return TypedValue::ofUint64(v);
  }
  if (t == "float32" || t == "float64") {
    double v;
    if (!parseFloat(Override, t == "float32", &v)) {
      return base::Fail(mustBe("a float (e.g. 10.11)", Flag));
    }
    return t == "float32" ? TypedValue::ofFloat32(static_cast<float>(v)) : TypedValue::ofFloat64(v);
  }
  if (t == "bool") {
    const std::string& s = Override;
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
      return TypedValue::ofBool(true);
    }
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
      return TypedValue::ofBool(false);
    }
    return base::Fail(mustBe("a boolean ('true' or 'false')", Flag));
  }
  if (t == "time.duration") {
    auto d = base::ParseDuration(Override);
    if (!d) return base::Fail(mustBe("a duration (e.g. 10s)", Flag));
    return TypedValue::ofDuration(*d);
  }
  return TypedValue();
}

namespace {

void key(std::string& out, std::string_view k, bool& first) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out.append(k);
  out += "\":";
}

void appendTime(std::string& out, const Time& t) {
  out += '"';
  out += FormatRFC3339(t);
  out += '"';
}

}  // namespace

void AppendConfigJSON(std::string& out, const Config& c) {
  bool first = true;
  out += '{';
  key(out, "id", first);
  out += std::to_string(c.ID);
  key(out, "configSetID", first);
  out += std::to_string(c.ConfigSetID);
  key(out, "hasOverride", first);
  out += c.HasOverride ? "true" : "false";
  key(out, "type", first);
  AppendJSONString(out, c.Type);
  key(out, "name", first);
  AppendJSONString(out, c.Name);
  key(out, "flag", first);
  AppendJSONString(out, c.Flag);
  key(out, "override", first);
  AppendJSONString(out, c.Override);
  key(out, "value", first);
  AppendJSONString(out, c.Value);
  if (!c.FallbackValue.empty()) {
    key(out, "fallbackValue", first);
    AppendJSONString(out, c.FallbackValue);
  }
  key(out, "fallbackConfigSetID", first);
  out += std::to_string(c.FallbackConfigSetID);
  key(out, "fallbackSetFrom", first);
  AppendJSONString(out, c.FallbackSetFrom);
  if (!c.DataType.empty()) {
    key(out, "dataType", first);
    AppendJSONString(out, c.DataType);
  }
  key(out, "setFrom", first);
  AppendJSONString(out, c.SetFrom);
  if (!c.Default.empty()) {
    key(out, "default", first);
    AppendJSONString(out, c.Default);
  }
  if (!c.Description.empty()) {
    key(out, "description", first);
    AppendJSONString(out, c.Description);
  }
  if (c.Overridable) {
    key(out, "overridable", first);
    out += "true";
  }
  if (!c.Error.empty()) {
    key(out, "error", first);
    AppendJSONString(out, c.Error);
  }
  key(out, "detected", first);
  if (!c.Detected) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < c.Detected->size(); i++) {
      if (i > 0) out += ',';
      AppendJSONString(out, (*c.Detected)[i]);
    }
    out += ']';
  }
  if (c.CreatedAt) {
    key(out, "createdAt", first);
    appendTime(out, *c.CreatedAt);
  }
  if (c.UpdatedAt) {
    key(out, "updatedAt", first);
    appendTime(out, *c.UpdatedAt);
  }
  out += '}';
}

std::string EncodeConfigList(const ConfigList& list) {
  if (!list) return "null";
  std::string out = "[";
  for (size_t i = 0; i < list->size(); i++) {
    if (i > 0) out += ',';
    AppendConfigJSON(out, (*list)[i]);
  }
  out += ']';
  return out;
}

base::Result<Config> DecodeConfig(const ojson& v) {
  Config c;
  auto r = FieldDecoder("Config")
               .field("id", into(&c.ID))
               .field("configSetID", into(&c.ConfigSetID))
               .field("hasOverride", into(&c.HasOverride))
               .field("type", into(&c.Type))
               .field("name", into(&c.Name))
               .field("flag", into(&c.Flag))
               .field("override", into(&c.Override))
               .field("value", into(&c.Value))
               .field("fallbackValue", into(&c.FallbackValue))
               .field("fallbackConfigSetID", into(&c.FallbackConfigSetID))
               .field("fallbackSetFrom", into(&c.FallbackSetFrom))
               .field("dataType", into(&c.DataType))
               .field("setFrom", into(&c.SetFrom))
               .field("default", into(&c.Default))
               .field("description", into(&c.Description))
               .field("overridable", into(&c.Overridable))
               .field("error", into(&c.Error))
               .field("detected", into(&c.Detected))
               .field("createdAt", into(&c.CreatedAt))
               .field("updatedAt", into(&c.UpdatedAt))
               .decode(v);
  if (!r) return base::Fail(r.error());
  return c;
}

base::Result<ConfigList> DecodeConfigList(const ojson& v) {
  if (v.is_null()) return ConfigList();
  if (!v.is_array()) {
    return base::Fail(typeError(v, "[]Config", "array"));
  }
  std::vector<Config> list;
  list.reserve(v.size());
  for (const ojson& e : v) {
    auto c = DecodeConfig(e);
    if (!c) return base::Fail(c.error());
    list.push_back(std::move(*c));
  }
  return ConfigList(std::move(list));
}

base::Result<ConfigList> ParseConfigList(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return base::Fail(j.error());
  return DecodeConfigList(*j);
}

}  // namespace ds
