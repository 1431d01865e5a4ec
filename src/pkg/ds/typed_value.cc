/*
 * Implements the accessors, type names and text forms of TypedValue, along with FormatFloat. An
 * accessor returns its payload only when the variant holds that C++ type and otherwise returns a
 * zero value. The accessors look at the storage type, not the kind, so asInt serves all three
 * signed kinds, which share int64 storage. String dispatches on the kind and prints floats through
 * FormatFloat with the default expLimit of 21.
 */
#include "ds/typed_value.h"

#include <charconv>
#include <cmath>

namespace ds {

namespace {
// A static empty string lets asText return a reference that stays valid when the variant holds no
// text.
const std::string kEmpty;
}

const std::string& TypedValue::asText() const {
  if (auto* p = std::get_if<std::string>(&v_)) return *p;
  return kEmpty;
}
int64_t TypedValue::asInt() const {
  if (auto* p = std::get_if<int64_t>(&v_)) return *p;
  return 0;
}
uint64_t TypedValue::asUint() const {
  if (auto* p = std::get_if<uint64_t>(&v_)) return *p;
  return 0;
}
double TypedValue::asFloat() const {
  if (auto* p = std::get_if<double>(&v_)) return *p;
  return 0;
}
bool TypedValue::asBool() const {
  if (auto* p = std::get_if<bool>(&v_)) return *p;
  return false;
}
base::Duration TypedValue::asDuration() const {
  if (auto* p = std::get_if<base::Duration>(&v_)) return *p;
  return base::Duration(0);
}

std::string TypedValue::typeName(Kind k) {
  switch (k) {
    case Kind::None: return "<nil>";
    case Kind::Text: return "string";
    case Kind::Int: return "int";
    case Kind::Int64: return "int64";
    case Kind::Int32: return "int32";
    case Kind::Uint: return "uint";
    case Kind::Uint64: return "uint64";
    case Kind::Uint32: return "uint32";
    case Kind::Float64: return "float64";
    case Kind::Float32: return "float32";
    case Kind::Bool: return "bool";
    case Kind::Duration: return "time.Duration";
  }
  // This is reached only when k holds a value outside the enumerators.
  return "<nil>";
}

std::string TypedValue::typeName() const { return typeName(kind_); }

std::string TypedValue::String() const {
  switch (kind_) {
    case Kind::None: return "<nil>";
    case Kind::Text: return asText();
    case Kind::Int: case Kind::Int64: case Kind::Int32: return std::to_string(asInt());
    case Kind::Uint: case Kind::Uint64: case Kind::Uint32: return std::to_string(asUint());
    case Kind::Float64: return FormatFloat(asFloat(), false);
    // Float32 is stored as a double but printed with the shortest float digits.
    case Kind::Float32: return FormatFloat(asFloat(), true);
    case Kind::Bool: return asBool() ? "true" : "false";
    case Kind::Duration: return base::FormatDuration(asDuration());
  }
  return "<nil>";
}

std::string FormatFloat(double v, bool is32, int expLimit) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Scientific format with no precision gives the shortest digits that read back as the same
  // value.
  std::to_chars_result r = is32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                                std::chars_format::scientific)
                                : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  // sci is "[-]d[.ddd]e[+-]XX": take the sign, the digits and the exponent.
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  // The digits are gathered without the dot, so "1.2345e+03" gives "12345" with an exponent of 3.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // The leading '+' is skipped because from_chars does not accept it.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // Zero is forced to an exponent of 0 so that it prints as "0".
  if (digits == "0") exp = 0;
  std::string out = neg ? "-" : "";
  // In e-notation the exponent has at least two digits. For example, 0.00001 gives the digits "1"
  // with an exponent of -5, which prints as "1e-05".
  if (exp < -4 || exp >= expLimit) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // For example, 0.001 gives the digits "1" with an exponent of -3, which prints as "0." followed
  // by two zeros and then "1".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  size_t intLen = static_cast<size_t>(exp) + 1;
  // For example, 1e20 gives intLen 21 and is padded with 20 zeros, while -2.5 gives the digits
  // "25" with intLen 1 and prints as "-2.5".
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
  } else {
    out.append(digits, 0, intLen);
    out += '.';
    out.append(digits, intLen);
  }
  return out;
}

}  // namespace ds
