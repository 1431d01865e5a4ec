/*
 * Writes JSON in the peers' escaping and reads JSON records field by field. AppendJSONString is
 * the single string writer: appendValue walks an ordered_json tree in key order and sends every
 * string, keys included, through it, while other scalars use the library's own text. Reading goes
 * through FieldDecoder: field() registers a key with a reader from into(), bound to a target
 * pointer, and decode() matches each object member to a key and runs that reader, stopping at the
 * first error. The pointers captured by into() must stay valid for as long as decode() can run.
 */
#include "ds/peer_json.h"

#include <fmt/format.h>

#include "base/text.h"

namespace ds {

void AppendJSONString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  // Bytes below 0x80 are handled one at a time. Higher bytes start a multibyte sequence that is
  // decoded as one rune.
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    // After each rune, i advances by len, which is filled in through the pointer by decodeRune.
    size_t len = 1;
    int32_t r = base::decodeRune(s, i, &len);
    // A negative rune marks bytes that are not UTF-8, and the replacement character is written in
    // their place.
    if (r < 0) {
      out += "\xef\xbf\xbd";  // U+FFFD
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

namespace {

void appendValue(std::string& out, const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, k);
        out += ':';
        appendValue(out, item);
      }
      out += '}';
      break;
    }
    case ojson::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        appendValue(out, item);
      }
      out += ']';
      break;
    }
    case ojson::value_t::string:
      AppendJSONString(out, v.get_ref<const std::string&>());
      break;
    default:
      // Numbers, booleans and null use the library's dump text.
      out += v.dump();
  }
}

// All number kinds, whether signed, unsigned or floating, report as "number" in error texts.
const char* kindName(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::object: return "object";
    case ojson::value_t::array: return "array";
    case ojson::value_t::string: return "string";
    case ojson::value_t::boolean: return "bool";
    case ojson::value_t::null: return "null";
    default: return "number";
  }
}

}  // namespace

std::string MarshalJSON(const ojson& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

base::Result<ojson> ParseJSON(std::string_view text) {
  // With exceptions off, a failed parse returns a discarded value instead of throwing.
  ojson v = ojson::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) {
    // The non-throwing parse gives no position; a second, throwing parse is
    // the only way to get the parser's own message, and only runs on failure.
    try {
      ojson ignored = ojson::parse(text.begin(), text.end());
      (void)ignored;
    } catch (const std::exception& e) {
      return base::Fail(fmt::format("invalid JSON: {}", e.what()), base::ErrorKind::Invalid);
    }
    return base::Fail("invalid JSON", base::ErrorKind::Invalid);
  }
  return v;
}

base::Error typeError(const ojson& value, const std::string& where, std::string_view type) {
  return base::Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", kindName(value),
                                 where, type),
                     base::ErrorKind::Invalid);
}

FieldDecoder& FieldDecoder::field(std::string key, Fn fn) {
  fields_.emplace_back(std::move(key), std::move(fn));
  return *this;
}

base::Result<> FieldDecoder::decode(const ojson& obj) const {
  if (obj.is_null()) return {};
  if (!obj.is_object()) return base::Fail(typeError(obj, record_, "object"));
  // Members are taken in document order. A key first looks for an exact match in registration
  // order and then for a case-insensitive one, so an exact spelling wins over a registered key
  // that differs only in case.
  for (const auto& [key, value] : obj.items()) {
    const std::pair<std::string, Fn>* match = nullptr;
    for (const auto& f : fields_) {
      if (f.first == key) {
        match = &f;
        break;
      }
    }
    if (!match) {
      for (const auto& f : fields_) {
        if (base::iequals(f.first, key)) {
          match = &f;
          break;
        }
      }
    }
    // Unknown keys and null values are skipped, so the target keeps whatever it held.
    if (!match || value.is_null()) continue;
    // The location uses the registered spelling, giving "Config.id" even if the document wrote
    // "ID". Members decoded before a failing one have already been written to their targets.
    if (auto r = match->second(value, record_ + "." + match->first); !r) return r;
  }
  return {};
}

FieldDecoder::Fn into(std::string* out) {
  return [out](const ojson& v, const std::string& where) -> base::Result<> {
    if (!v.is_string()) return base::Fail(typeError(v, where, "string"));
    *out = v.get<std::string>();
    return {};
  };
}

FieldDecoder::Fn into(int64_t* out) {
  return [out](const ojson& v, const std::string& where) -> base::Result<> {
    // The library keeps a JSON integer as either signed or unsigned. Unsigned values up to
    // INT64_MAX are accepted, and any fraction such as 1.5 fails both tests.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      *out = v.get<int64_t>();
      return {};
    }
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) {
        *out = static_cast<int64_t>(u);
        return {};
      }
    }
    return base::Fail(typeError(v, where, "int64"));
  };
}

FieldDecoder::Fn into(bool* out) {
  return [out](const ojson& v, const std::string& where) -> base::Result<> {
    if (!v.is_boolean()) return base::Fail(typeError(v, where, "bool"));
    *out = v.get<bool>();
    return {};
  };
}

FieldDecoder::Fn into(std::optional<std::vector<std::string>>* out) {
  return [out](const ojson& v, const std::string& where) -> base::Result<> {
    if (!v.is_array()) return base::Fail(typeError(v, where, "[]string"));
    std::vector<std::string> list;
    list.reserve(v.size());
    for (const auto& item : v) {
      // A null item becomes an empty string, which keeps the positions of the other items.
      if (item.is_null()) {
        list.emplace_back();
        continue;
      }
      // A bad item reports the type "string" at the field's location.
      if (!item.is_string()) return base::Fail(typeError(item, where, "string"));
      list.push_back(item.get<std::string>());
    }
    *out = std::move(list);
    return {};
  };
}

FieldDecoder::Fn into(std::optional<Time>* out) {
  return [out](const ojson& v, const std::string& where) -> base::Result<> {
    if (!v.is_string()) return base::Fail(typeError(v, where, "time"));
    auto t = ParseRFC3339(v.get_ref<const std::string&>());
    // A badly formed time passes on the ParseRFC3339 message rather than the typeError wording.
    if (!t) return base::Fail(t.error());
    *out = *t;
    return {};
  };
}

FieldDecoder::Fn into(ojson* out) {
  // Any JSON value is taken with no type check.
  return [out](const ojson& v, const std::string&) -> base::Result<> {
    *out = v;
    return {};
  };
}

ojson toJSON(const std::optional<std::vector<std::string>>& list) {
  // An absent list becomes null, and an empty list becomes [].
  if (!list) return nullptr;
  ojson a = ojson::array();
  for (const auto& s : *list) a.push_back(s);
  return a;
}

ojson toJSON(const std::optional<Time>& t) {
  if (!t) return nullptr;
  return FormatRFC3339(*t);
}

}  // namespace ds
