#pragma once
// A value of one of the option types the system's components use, or no
// value at all. The kind is part of the value: an "int" 5 and an "int64" 5
// are different values, as they are for the components that share options
// with us.
#include <cstdint>
#include <string>
#include <variant>

#include "base/duration.h"

namespace ds {

class TypedValue {
 public:
  enum class Kind : uint8_t {
    None, Text, Int, Int64, Int32, Uint, Uint64, Uint32, Float64, Float32, Bool, Duration,
  };

  TypedValue() = default;
  static TypedValue ofText(std::string v) { return TypedValue(Kind::Text, std::move(v)); }
  static TypedValue ofInt(int64_t v) { return TypedValue(Kind::Int, v); }
  static TypedValue ofInt64(int64_t v) { return TypedValue(Kind::Int64, v); }
  static TypedValue ofInt32(int32_t v) { return TypedValue(Kind::Int32, int64_t{v}); }
  static TypedValue ofUint(uint64_t v) { return TypedValue(Kind::Uint, v); }
  static TypedValue ofUint64(uint64_t v) { return TypedValue(Kind::Uint64, v); }
  static TypedValue ofUint32(uint32_t v) { return TypedValue(Kind::Uint32, uint64_t{v}); }
  static TypedValue ofFloat64(double v) { return TypedValue(Kind::Float64, v); }
  static TypedValue ofFloat32(float v) { return TypedValue(Kind::Float32, double{v}); }
  static TypedValue ofBool(bool v) { return TypedValue(Kind::Bool, v); }
  static TypedValue ofDuration(base::Duration v) { return TypedValue(Kind::Duration, v); }

  Kind kind() const { return kind_; }
  bool has() const { return kind_ != Kind::None; }
  bool isSigned() const { return kind_ == Kind::Int || kind_ == Kind::Int64 || kind_ == Kind::Int32; }
  bool isUnsigned() const {
    return kind_ == Kind::Uint || kind_ == Kind::Uint64 || kind_ == Kind::Uint32;
  }
  bool isFloat() const { return kind_ == Kind::Float64 || kind_ == Kind::Float32; }

  // The payload; a mismatching kind gives the zero of the asked type.
  const std::string& asText() const;
  int64_t asInt() const;
  uint64_t asUint() const;
  double asFloat() const;
  bool asBool() const;
  base::Duration asDuration() const;

  // The type's name as the peers print it: "string", "int", "int64",
  // "int32", "uint", "uint64", "uint32", "float64", "float32", "bool",
  // "time.Duration"; "<nil>" for no value.
  std::string typeName() const;
  static std::string typeName(Kind k);
  // The natural text form: texts as they stand, integers in decimal, "true"
  // or "false", durations as "1m0s", floats in the shortest form; "<nil>"
  // for no value.
  std::string String() const;

  // Same kind and same payload.
  friend bool operator==(const TypedValue& a, const TypedValue& b) {
    return a.kind_ == b.kind_ && a.v_ == b.v_;
  }

 private:
  using Storage = std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool, base::Duration>;
  template <class T>
  TypedValue(Kind k, T v) : kind_(k), v_(std::move(v)) {}

  Kind kind_ = Kind::None;
  Storage v_;
};

// The shortest text that reads back as the same float (of 32 bits when
// `is32`), as the peers print it: plain decimals, or "d.ddde+XX" when the
// decimal exponent is below -4 or at least `expLimit` ("0.1", "1e+21",
// "3.4028235e+38"). Values print with expLimit 21, flag defaults with 6.
std::string FormatFloat(double v, bool is32, int expLimit = 21);

}  // namespace ds
