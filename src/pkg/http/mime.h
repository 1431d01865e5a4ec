#pragma once
// Media types by file extension, for the Content-Type of served files.
//
// A small built-in table of the types a web application ships (HTML,
// scripts, styles, images, fonts by way of the system table, wasm...) is
// extended by the system's table /etc/mime.types, read once on first use.
// The built-in entries win over the system's, so a distribution that maps
// ".js" differently cannot change what browsers get for our own assets.
#include <string>
#include <string_view>
#include <unordered_map>

namespace http {

// The media type for `ext`, given with its leading dot (".js"); letter case
// is ignored. "" when the extension is unknown (or does not start with a
// dot). Thread-safe; the returned view stays valid for the life of the
// process.
std::string_view typeByExtension(std::string_view ext);

// A table of extension -> media type; the process-wide one behind
// typeByExtension is built from the built-in entries and the system file.
class MimeTable {
 public:
  // The table holding only the built-in entries.
  static MimeTable builtIn();

  // Adds the entries of a mime.types text ("type ext1 ext2 ...", "#"
  // comments); an extension already in the table keeps its type. Text types
  // without a charset get "; charset=utf-8", which is what our assets are.
  void addMimeTypesText(std::string_view text);
  // The same from a file; a missing or unreadable file adds nothing.
  void addMimeTypesFile(const std::string& path);

  std::string_view lookup(std::string_view ext) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> types_;
};

}  // namespace http
