#pragma once
// The command-line parser: options defined with a name, a help text and a
// typed default, parsed with the system's syntax:
//   -name=value, --name=value, and -name value for all but booleans;
//   a boolean alone (-tls) is true;
//   parsing stops at the first non-option, at a lone "-", or after "--";
//   -h and -help (unless defined) ask for the usage text.
// The parser never prints and never ends the process: parse() reports what
// happened and the caller decides (ParseFlags prints and exits).
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ds/typed_value.h"

namespace args {

using Value = ds::TypedValue;

// The storage cell of one option: always holds a value of the option's type.
struct FlagCell {
  Value value;
};

struct Flag {
  std::string name;
  std::string usage;     // help text (may contain line breaks)
  std::string defValue;  // the default in text form ("8080", "1m0s", "true")
  Value::Kind kind;      // Text, Int, Int64, Uint64, Float64, Bool or Duration
  std::unique_ptr<FlagCell> cell;
};

// Converts `text` for a cell of `kind` and stores the result even when the
// conversion fails (0, false or 0s; the nearest limit for an integer out of
// range). Returns "parse error", "value out of range" or nothing.
std::optional<std::string> SetCell(FlagCell& cell, Value::Kind kind, std::string_view text);

// Integer syntax of the command line: optional sign, base prefix 0x/0o/0b or
// a leading 0 for octal, "_" between digits. Sets *out as SetCell does.
std::optional<std::string> ParseInteger(std::string_view s, int64_t* out);
std::optional<std::string> ParseUnsigned(std::string_view s, uint64_t* out);
// 1 t T TRUE true True / 0 f F FALSE false False.
std::optional<bool> ParseBool(std::string_view s);

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Defines an option; the default's kind gives its type. Kinds the parser
  // has no type for (Int32, Uint, Uint32, Float32, None) define nothing and
  // give nullptr. The cell starts with the default.
  FlagCell* define(const std::string& name, const std::string& usage, const Value& def);
  const Flag* lookup(std::string_view name) const;
  // Names of every defined option, in ascending order.
  std::set<std::string> names() const;

  struct Outcome {
    enum Kind { Ok, Help, Error } kind = Ok;
    std::string message;  // for Error: the one-line message
  };
  // Parses the arguments (without the program name).
  Outcome parse(const std::vector<std::string>& args);
  // Options given on the command line.
  const std::set<std::string>& given() const { return given_; }
  // "Usage of <program>:\n" and every option in ascending order of name.
  std::string usage() const;

 private:
  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::set<std::string> given_;
};

}  // namespace args
