/*
 * Builds tables that map file extensions to media types. A table starts from the fixed built-in
 * entries, then mime.types text is parsed line by line, and each extension not yet present is
 * added, so whatever was inserted first keeps its type. Keys are stored lower-cased with their
 * dot, and lookup lower-cases its argument the same way before searching. typeByExtension builds
 * one such table the first time it is called, built-ins first and then the system file, and only
 * reads it afterwards.
 */
#include "http/mime.h"

#include <fstream>
#include <sstream>

#include "base/text.h"

namespace http {

namespace {

struct Entry {
  std::string_view ext;
  std::string_view type;
};

// What a browser must get for the files a web application is made of,
// whatever the host's table says.
constexpr Entry kBuiltIn[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// The longest extension, dot included, that the table stores or looks up; lookup's stack buffer
// has exactly this size.
constexpr size_t kMaxExt = 64;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

MimeTable MimeTable::builtIn() {
  MimeTable t;
  for (const auto& e : kBuiltIn) t.types_.emplace(std::string(e.ext), std::string(e.type));
  return t;
}

void MimeTable::addMimeTypesText(std::string_view text) {
  for (std::string_view line : base::split(text, '\n')) {
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && isSpace(line[i])) i++;
      size_t start = i;
      while (i < line.size() && !isSpace(line[i])) i++;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // A line needs a type and at least one extension; a first field without "/" is not taken as a
    // media type, and the line is skipped.
    if (fields.size() < 2) continue;
    std::string type(fields[0]);
    if (type.find('/') == std::string::npos) continue;
    // The prefix check ignores case: "Text/Plain a" stores "Text/Plain; charset=utf-8" for ".a",
    // while a type already holding ";" is kept as written.
    if (base::startsWith(base::toLower(type), "text/") && type.find(';') == std::string::npos) {
      type += "; charset=utf-8";
    }
    for (size_t f = 1; f < fields.size(); f++) {
      // Fields that would exceed kMaxExt once the dot is added are dropped, since lookup rejects
      // any argument that long and could never reach them.
      if (fields[f].size() + 1 > kMaxExt) continue;
      std::string ext = "." + base::toLower(fields[f]);
      types_.emplace(std::move(ext), type);  // the first type given for an extension wins
    }
  }
}

void MimeTable::addMimeTypesFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  addMimeTypesText(text.str());
}

std::string_view MimeTable::lookup(std::string_view ext) const {
  // Accepts only a dot followed by at least one more byte: "", "." and "js" all give "" without
  // touching the map.
  if (ext.size() < 2 || ext.size() > kMaxExt || ext[0] != '.') return {};
  // Lower-case on the stack: this runs for every file served.
  char buf[kMaxExt];
  for (size_t i = 0; i < ext.size(); i++) {
    char c = ext[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  auto it = types_.find(std::string_view(buf, ext.size()));
  if (it == types_.end()) return {};
  return it->second;
}

std::string_view typeByExtension(std::string_view ext) {
  // Built once, on first use, and never changed after: readers need no lock.
  static const MimeTable table = [] {
    MimeTable t = MimeTable::builtIn();
    t.addMimeTypesFile("/etc/mime.types");
    return t;
  }();
  return table.lookup(ext);
}

}  // namespace http
