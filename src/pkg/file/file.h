#pragma once
// File creation and existence test.
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace file {

// True when `path` exists and is not a directory; any failure to look at the
// path gives false.
bool Exists(const std::string& path);

// Reads the whole file. Errors name the operation and the path
// ("open /x: No such file or directory").
base::Result<std::string> ReadAll(const std::string& path);

// Replaces the file at `path` with `data` so that a reader (or the next
// start after a crash) sees either the old content or the new one, never a
// mix: the data goes to a new file in the same directory, which is flushed
// to disk and then renamed over `path`, and the directory is flushed too.
// `mode` gives the permission bits of the new file (less the umask); 0 means
// 0644. On any failure the new file is removed, `path` is left as it was,
// and the error names the failing step and path.
base::Result<> createFrom(const std::string& path, std::string_view data, mode_t mode);

// Creates `dir` and its missing parents with `mode` (less the umask); an
// existing directory is fine. Errors look like "mkdir /a/b: Permission denied".
base::Result<> MkdirAll(const std::string& dir, mode_t mode);

// Joins two path elements and cleans the result lexically: doubled and
// trailing separators, "." elements and resolvable ".." elements are
// removed ("/var/lib/x/" + "override.json" gives "/var/lib/x/override.json").
std::string Join(std::string_view dir, std::string_view name);
// The lexical clean of `path` used by Join; "" gives ".".
std::string Clean(std::string_view path);

}  // namespace file
