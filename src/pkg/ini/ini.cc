/*
 * Parses INI text into sections keyed by their lower-cased name, each holding items keyed by their
 * lower-cased key, and answers lookups by section and item name. Load reads the whole file and
 * hands the text to Parse. Parse clears the reader first, builds into a local map and moves it
 * into sections_ only after the last line succeeds, so any failure leaves the reader empty. Get
 * and GetItem lower-case their arguments before looking up and report misses with
 * ErrorKind::NotExist.
 */
#include "ini/ini.h"

#include <fmt/format.h>

#include "base/text.h"
#include "file/file.h"

namespace ini {

namespace {

// ASCII letters and digits only.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A letter or digit, optionally followed by letters, digits, "-", "_" and
// ".", ending with a letter or digit.
bool validSectionName(std::string_view name) {
  // Checking both ends first rejects "", ".hidden" and "x-"; a one-character name such as "x"
  // passes because it is both the first and the last character.
  if (name.empty() || !isAlnum(name.front()) || !isAlnum(name.back())) return false;
  for (char c : name) {
    if (!isAlnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

base::Error invalid(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::Invalid); }

}  // namespace

base::Result<> Reader::Load(const std::string& path) {
  auto content = file::ReadAll(path);
  if (!content) {
    // Clearing here means a failed read does not leave sections from an earlier load; the file
    // error is passed on unchanged, kind included.
    sections_.clear();
    return base::Fail(content.error());
  }
  return Parse(*content);
}

base::Result<> Reader::Parse(std::string_view content) {
  sections_.clear();
  itemNames_.clear();
  std::map<std::string, Section> sections;
  // Items before any header go to "global"; that section is only created when its first item
  // arrives, so a later "[global]" header counts as a duplicate.
  std::string current = "global";
  for (std::string_view raw : base::split(content, '\n')) {
    std::string_view line = base::trimSpace(raw);
    // A comment must start the trimmed line; "#" or ";" after a value stays part of the value.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // A line needs both brackets to be a header; "[ui-server" without the closing bracket falls
    // through and fails as a line with no "=".
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      std::string_view name = base::trimSpace(line.substr(1, line.size() - 2));
      std::string lower = base::toLower(name);
      // Duplicates are caught by lower-cased name, so "[a]" then "[A]" fail, and this check comes
      // before the name check.
      if (sections.count(lower)) {
        return base::Fail(invalid(fmt::format("Duplicate section names not allowed: [{}]", lower)));
      }
      if (!validSectionName(lower)) {
        return base::Fail(
            invalid(fmt::format("Invalid section name [{}]. Only alphanumerics are allowed", lower)));
      }
      // Name keeps the spelling of the header as written, after trimming spaces inside the
      // brackets.
      sections[lower] = Section{std::string(name), {}};
      current = lower;
      continue;
    }
    // Splitting at the first "=" makes "k=value=x" give the value "value=x"; an empty value is
    // allowed.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return base::Fail(invalid(fmt::format("No valid key-value separator found here: {}", line)));
    }
    std::string_view key = base::trimSpace(line.substr(0, eq));
    std::string_view value = base::trimSpace(line.substr(eq + 1));
    std::string lowerKey = base::toLower(key);
    auto it = sections.find(current);
    if (it == sections.end()) {
      // Only the implicit first section can be missing here.
      it = sections.emplace(current, Section{current, {}}).first;
    }
    // Keys collide by lower-cased form within one section; the same key in two sections is fine.
    if (it->second.Content.count(lowerKey)) {
      return base::Fail(
          invalid(fmt::format("Duplicate item {} in section [{}]", lowerKey, current)));
    }
    it->second.Content[lowerKey] = SectionItem{std::string(key), std::string(value)};
  }
  sections_ = std::move(sections);
  return {};
}

base::Result<const Section*> Reader::Get(std::string_view section) const {
  std::string lower = base::toLower(section);
  auto it = sections_.find(lower);
  if (it == sections_.end()) {
    return base::Fail(fmt::format("Section {} not found", lower), base::ErrorKind::NotExist);
  }
  return &it->second;
}

base::Result<SectionItem> Reader::GetItem(std::string_view section, std::string_view item) const {
  auto sec = Get(section);
  if (!sec) return base::Fail(sec.error());
  std::string lowerItem = base::toLower(item);
  auto it = (*sec)->Content.find(lowerItem);
  if (it == (*sec)->Content.end()) {
    return base::Fail(
        fmt::format("Item {} not found in section {}", lowerItem, base::toLower(section)),
        base::ErrorKind::NotExist);
  }
  return it->second;
}

}  // namespace ini
