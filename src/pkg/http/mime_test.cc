/*
 * Tests the extension table: the process-wide lookup against the built-in entries, the parsing of
 * mime.types text into a table, and a system file that cannot be opened.
 */
#include "http/mime.h"

#include <gtest/gtest.h>

namespace http {
namespace {

// Runs against the process-wide table, which also holds the host's /etc/mime.types when that file
// exists; the built-in expectations hold either way because built-ins are inserted first.
TEST(TypeByExtension, BuiltInTableAndCase) {
  struct Case {
    const char* ext;
    const char* want;
  } cases[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".HTML", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".Js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".JPEG", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
      // Not extensions.
      {"", ""},
      {".", ""},
      {"js", ""},
      {".no-such-extension-anywhere", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(typeByExtension(c.ext), c.want) << c.ext;
}

TEST(MimeTable, SystemFileExtendsButNeverOverridesBuiltIn) {
  MimeTable t = MimeTable::builtIn();
  // Covers comment lines, runs of tabs, a trailing comment, a CR before the line feed (treated as
  // white space), a type with no extensions, and two lines naming one extension in different case.
  t.addMimeTypesText(
      "# comment line\n"
      "text/x-override-attempt\tjs css\n"
      "font/woff2\t\t\t\t\twoff2   # trailing comment\n"
      "text/markdown md markdown\r\n"
      "text/x-with-charset; charset=latin1 weird\n"
      "application/first foo\n"
      "application/second FOO\n"
      "application/no-extensions\n"
      "\n");
  // ".js" and ".css" keep their built-in types although the text names them again, and "FOO"
  // lower-cases to ".foo", which application/first already holds, so it is not replaced.
  struct Case {
    const char* ext;
    const char* want;
  } cases[] = {
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".WOFF2", "font/woff2"},
      {".md", "text/markdown; charset=utf-8"},  // text types are served as UTF-8
      {".markdown", "text/markdown; charset=utf-8"},
      {".foo", "application/first"},  // the first line naming an extension wins
      {".no-extensions", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(t.lookup(c.ext), c.want) << c.ext;
}

TEST(MimeTable, MissingFileAddsNothing) {
  MimeTable t = MimeTable::builtIn();
  t.addMimeTypesFile("/nonexistent/mime.types");
  EXPECT_EQ(t.lookup(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(t.lookup(".woff2"), "");
}

}  // namespace
}  // namespace http
