/*
 * Implements the parser declared in flagset.h. define() keeps each option as a Flag in a
 * name-sorted map, with its value in a heap cell whose address the caller holds. parse() finds
 * each option's Flag and passes the text to SetCell, which dispatches by kind to the integer,
 * float, boolean or duration readers. The numeric readers report faults as an internal NumErr that
 * numErr maps to the two message strings. usage() renders the map back as help text from the
 * default's text kept at define time.
 */
#include "args/flagset.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/text.h"

namespace args {

namespace {

constexpr const char* kParseError = "parse error";
constexpr const char* kRangeError = "value out of range";

// Setting bit 0x20 folds ASCII uppercase to lowercase and leaves digits and lowercase letters
// unchanged; other characters may change, but only letters ever land in 'a'..'z', so range tests
// on the result stay exact.
char lower(char c) { return static_cast<char>(c | 0x20); }

// "_" may stand only between two digits, or between a base prefix and a
// digit; never first, last or doubled.
bool underscoreOK(std::string_view s) {
  // Tracks the class of the previous character. Example: "1_000" passes, "1__0" fails at the
  // second underscore and "10_" fails at the end.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    // After a 0b, 0o or 0x prefix the state is already '0', so "0x_ff" is accepted; only with 0x
    // do a to f count as digits.
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class NumErr { None, Syntax, Range };

// A lone leading 0 means octal, so "0755" is 493 and "08" fails. Underscores are skipped while
// digits accumulate and are judged afterwards against the whole text.
NumErr parseUint(std::string_view s, uint64_t* out) {
  *out = 0;
  if (s.empty()) return NumErr::Syntax;
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // n >= cutoff means n * base would exceed 64 bits; for base 10 the cutoff is
  // 1844674407370955162. The addition of d is checked separately below by wraparound.
  const uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      // Letters map to 10..35, so a letter fails unless its value is below the base: 'f' is 15 and
      // passes only in hex.
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return NumErr::Syntax;
    }
    if (d >= base) return NumErr::Syntax;
    if (n >= cutoff) {
      *out = kMax;
      return NumErr::Range;
    }
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) {
      *out = kMax;
      return NumErr::Range;
    }
    n = n1;
  }
  if (underscores && !underscoreOK(s0)) return NumErr::Syntax;
  *out = n;
  return NumErr::None;
}

// A Range result from parseUint arrives as the unsigned maximum and is clamped by the tests below.
// The negative side may reach 2^63, so "-9223372036854775808" gives the minimum while the same
// digits without the sign are out of range.
NumErr parseInt(std::string_view s, int64_t* out) {
  *out = 0;
  if (s.empty()) return NumErr::Syntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t un;
  NumErr e = parseUint(s, &un);
  if (e == NumErr::Syntax) return e;
  constexpr uint64_t kCut = uint64_t{1} << 63;
  if (!neg && un >= kCut) {
    *out = std::numeric_limits<int64_t>::max();
    return NumErr::Range;
  }
  if (neg && un > kCut) {
    *out = std::numeric_limits<int64_t>::min();
    return NumErr::Range;
  }
  *out = neg ? static_cast<int64_t>(uint64_t{0} - un) : static_cast<int64_t>(un);
  return NumErr::None;
}

std::optional<std::string> numErr(NumErr e) {
  if (e == NumErr::Syntax) return kParseError;
  if (e == NumErr::Range) return kRangeError;
  return std::nullopt;
}

NumErr parseFloat(std::string_view s, double* out) {
  *out = 0;
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (base::iequals(body, "inf") || base::iequals(body, "infinity")) {
    *out = neg ? -HUGE_VAL : HUGE_VAL;
    return NumErr::None;
  }
  if (base::iequals(body, "nan")) {
    *out = std::nan("");
    return NumErr::None;
  }
  if (body.empty() || body[0] == '+' || body[0] == '-') return NumErr::Syntax;
  double d = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  if (r.ptr != body.data() + body.size()) return NumErr::Syntax;
  // std::from_chars leaves d untouched when out of range, so strtod on a NUL-terminated copy
  // supplies the value, e.g. HUGE_VAL for "1e999".
  if (r.ec == std::errc::result_out_of_range) {
    // Too large reads as an infinity and is an error; too small reads as
    // the nearest tiny value or zero, which is fine.
    std::string copy(body);
    d = std::strtod(copy.c_str(), nullptr);
    *out = neg ? -d : d;
    return std::isinf(d) ? NumErr::Range : NumErr::None;
  }
  if (r.ec != std::errc()) return NumErr::Syntax;
  *out = neg ? -d : d;
  return NumErr::None;
}

std::string defText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Float64: return ds::FormatFloat(v.asFloat(), false, 6);
    default: return v.String();
  }
}

// usage() prints "(default ...)" only when the stored default text differs from this text for the
// kind.
std::string zeroText(Value::Kind k) {
  switch (k) {
    case Value::Kind::Text: return "";
    case Value::Kind::Bool: return "false";
    case Value::Kind::Duration: return "0s";
    default: return "0";
  }
}

const char* typeWord(Value::Kind k) {
  switch (k) {
    case Value::Kind::Text: return "string";
    case Value::Kind::Int: case Value::Kind::Int64: return "int";
    case Value::Kind::Uint64: return "uint";
    case Value::Kind::Float64: return "float";
    case Value::Kind::Duration: return "duration";
    default: return "";
  }
}

}  // namespace

std::optional<std::string> ParseInteger(std::string_view s, int64_t* out) { return numErr(parseInt(s, out)); }
std::optional<std::string> ParseUnsigned(std::string_view s, uint64_t* out) { return numErr(parseUint(s, out)); }

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Text is stored as given, even empty. Int and Int64 both use the 64-bit signed reader and differ
// only in the wrapper stored. A kind outside these seven leaves the cell untouched.
std::optional<std::string> SetCell(FlagCell& cell, Value::Kind kind, std::string_view text) {
  switch (kind) {
    case Value::Kind::Text:
      cell.value = Value::ofText(std::string(text));
      return std::nullopt;
    case Value::Kind::Int:
    case Value::Kind::Int64: {
      int64_t v;
      auto err = numErr(parseInt(text, &v));
      cell.value = kind == Value::Kind::Int ? Value::ofInt(v) : Value::ofInt64(v);
      return err;
    }
    case Value::Kind::Uint64: {
      uint64_t v;
      auto err = numErr(parseUint(text, &v));
      cell.value = Value::ofUint64(v);
      return err;
    }
    case Value::Kind::Float64: {
      double v;
      auto err = numErr(parseFloat(text, &v));
      cell.value = Value::ofFloat64(v);
      return err;
    }
    case Value::Kind::Bool: {
      auto b = ParseBool(text);
      cell.value = Value::ofBool(b.value_or(false));
      if (!b) return kParseError;
      return std::nullopt;
    }
    case Value::Kind::Duration: {
      auto d = base::ParseDuration(text);
      cell.value = Value::ofDuration(d ? *d : base::Duration(0));
      if (!d) return kParseError;
      return std::nullopt;
    }
    default:
      return kParseError;
  }
}

FlagCell* FlagSet::define(const std::string& name, const std::string& usage, const Value& def) {
  switch (def.kind()) {
    case Value::Kind::Text: case Value::Kind::Int: case Value::Kind::Int64:
    case Value::Kind::Uint64: case Value::Kind::Float64: case Value::Kind::Bool:
    case Value::Kind::Duration:
      break;
    default:
      return nullptr;
  }
  Flag f;
  f.name = name;
  f.usage = usage;
  f.defValue = defText(def);
  f.kind = def.kind();
  // The cell is heap-allocated so the address handed to the caller stays fixed. Defining the same
  // name again replaces the Flag and destroys the earlier cell.
  f.cell = std::make_unique<FlagCell>();
  f.cell->value = def;
  FlagCell* cell = f.cell.get();
  flags_[name] = std::move(f);
  return cell;
}

const Flag* FlagSet::lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

std::set<std::string> FlagSet::names() const {
  std::set<std::string> out;
  for (const auto& [name, f] : flags_) out.insert(name);
  return out;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  auto fail = [](std::string msg) { return Outcome{Outcome::Error, std::move(msg)}; };
  for (size_t i = 0; i < args.size();) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--" ends the options and is consumed
    }
    std::string_view name = std::string_view(s).substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    i++;
    bool hasValue = false;
    std::string_view value;
    // The split is at the first '=': "-port=80" gives name "port" and value "80", "-csp=a=b" gives
    // "a=b", and "-x=" gives an empty value that still counts as present.
    for (size_t k = 1; k < name.size(); k++) {
      if (name[k] == '=') {
        value = name.substr(k + 1);
        hasValue = true;
        name = name.substr(0, k);
        break;
      }
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h ask for usage only when no option has that name, since the lookup above comes
      // first.
      if (name == "help" || name == "h") return Outcome{Outcome::Help, {}};
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    Flag& f = it->second;
    // A boolean never takes the next argument: in "-tls false", "false" is a non-option, so
    // parsing stops with tls set to true.
    if (f.kind == Value::Kind::Bool) {
      if (hasValue) {
        if (auto err = SetCell(*f.cell, f.kind, value)) {
          return fail(fmt::format("invalid boolean value {} for -{}: {}", base::quote(value), name, *err));
        }
      } else {
        SetCell(*f.cell, f.kind, "true");
      }
    } else {
      // Other kinds take the next argument whatever it looks like, so "-port -x" reads "-x" as the
      // value; the error below occurs only when the option is last.
      if (!hasValue && i < args.size()) {
        value = args[i];
        hasValue = true;
        i++;
      }
      if (!hasValue) return fail(fmt::format("flag needs an argument: -{}", name));
      // On failure SetCell has already stored its fallback, so the cell no longer holds the
      // default when Error is returned.
      if (auto err = SetCell(*f.cell, f.kind, value)) {
        return fail(fmt::format("invalid value {} for flag -{}: {}", base::quote(value), name, *err));
      }
    }
    given_.insert(f.name);
  }
  return {};
}

std::string FlagSet::usage() const {
  // Each option prints as "  -name type" and then its help; every line break in the help is
  // followed by the same indent so continuation lines align.
  std::string out = program_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, f] : flags_) {
    out += "  -";
    out += name;
    const char* word = typeWord(f.kind);
    if (*word) {
      out += ' ';
      out += word;
    }
    out += "\n    \t";
    for (char c : f.usage) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    if (f.defValue != zeroText(f.kind)) {
      if (f.kind == Value::Kind::Text) {
        out += fmt::format(" (default {})", base::quote(f.defValue));
      } else {
        out += fmt::format(" (default {})", f.defValue);
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace args
