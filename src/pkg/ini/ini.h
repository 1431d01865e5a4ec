#pragma once
// Reader of the INI configuration file: sections of "key = value" items.
// Section names and item keys are matched without regard to case (they are
// stored lower-cased); values keep their case. Items before the first section
// header belong to the section "global".
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ini {

struct SectionItem {
  std::string Name;   // the key as written
  std::string Value;
};

struct Section {
  std::string Name;                            // as written in its first header
  std::map<std::string, SectionItem> Content;  // by lower-cased key
};

class Reader {
 public:
  // Reads the whole file and parses it. A read failure gives the system's
  // error (naming the path); a syntax error gives the first one found. On
  // failure the reader holds no sections at all.
  base::Result<> Load(const std::string& path);
  // Parses `content` as Load does after reading (used by tests and fuzzing).
  base::Result<> Parse(std::string_view content);

  // The section, or "Section <name> not found" with the lower-cased name.
  base::Result<const Section*> Get(std::string_view section) const;
  // The item, the error of Get, or "Item <key> not found in section <name>".
  base::Result<SectionItem> GetItem(std::string_view section, std::string_view item) const;

 private:
  std::map<std::string, Section> sections_;
  std::vector<std::string> itemNames_;  // cleared by each parse, otherwise unused
};

}  // namespace ini
