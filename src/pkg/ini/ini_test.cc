/*
 * Tests the INI reader through Parse on in-memory text and through Load on a temporary file. A
 * table of inputs pins down which texts parse and the exact message of the first error for those
 * that do not. Further tests check that lookups ignore case while keeping the names as written,
 * that a failed parse leaves no sections behind, and that a missing file reports NotExist with the
 * path in its message.
 */
#include "ini/ini.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace ini {
namespace {

struct ParseCase {
  const char* name;
  const char* content;
  const char* error;  // nullptr: parses
};

TEST(IniParse, Table) {
  // Each row is run on a fresh Reader, so rows cannot affect one another.
  const ParseCase cases[] = {
      {"empty", "", nullptr},
      {"comments and blanks", "# c\n; c\n\n   \n[a]\nk=v\n", nullptr},
      {"crlf", "[a]\r\nk = v\r\n", nullptr},
      {"global header first", "[global]\nk=v\n", nullptr},
      {"items then global header", "k=v\n[global]\n",
       "Duplicate section names not allowed: [global]"},
      {"duplicate sections by case", "[a]\n[A]\n", "Duplicate section names not allowed: [a]"},
      {"duplicate items by case", "[Sec]\nPort=1\nport=2\n", "Duplicate item port in section [sec]"},
      {"same key in two sections", "[a]\nk=1\n[b]\nk=2\n", nullptr},
      {"space in section", "[my section]\n", "Invalid section name [my section]. Only alphanumerics are allowed"},
      {"empty section", "[]\n", "Invalid section name []. Only alphanumerics are allowed"},
      {"leading dot", "[.hidden]\n", "Invalid section name [.hidden]. Only alphanumerics are allowed"},
      {"trailing dash", "[x-]\n", "Invalid section name [x-]. Only alphanumerics are allowed"},
      {"one char", "[x]\n", nullptr},
      {"dashes", "[ui-server]\n", nullptr},
      {"dots and underscores", "[a.b_c]\n", nullptr},
      {"spaces inside brackets trimmed", "[  a  ]\nk=v\n", nullptr},
      {"unclosed header", "[ui-server\n", "No valid key-value separator found here: [ui-server"},
      {"no separator", "  just text  \n", "No valid key-value separator found here: just text"},
      {"lone bracket", "[\n", "No valid key-value separator found here: ["},
      {"first error wins", "[a]\nx\n[a]\n", "No valid key-value separator found here: x"},
  };
  for (const ParseCase& c : cases) {
    Reader r;
    auto res = r.Parse(c.content);
    if (c.error == nullptr) {
      // The streamed message is only evaluated when the check fails, that is when res holds an
      // error.
      EXPECT_TRUE(res.has_value()) << c.name << ": " << res.error().message();
    } else {
      ASSERT_FALSE(res.has_value()) << c.name;
      EXPECT_EQ(res.error().message(), c.error) << c.name;
    }
  }
}

TEST(IniParse, ValuesAndNames) {
  Reader r;
  // The mixed "\r\n" endings, inline "#" and ";", quotes and "=" inside values test that values
  // are only trimmed, never otherwise changed.
  ASSERT_TRUE(r.Parse("top = 1\n[UI-Server]\r\nHTTP-Port = 9000\r\nk=value=x\nq = \"quoted\" \n"
                      "n = x # note\ns = a;b\nempty =\n"));
  struct ItemCase {
    const char* section;
    const char* key;
    const char* name;
    const char* value;
  } items[] = {
      {"ui-server", "http-port", "HTTP-Port", "9000"},
      {"UI-SERVER", "HTTP-PORT", "HTTP-Port", "9000"},
      {"ui-server", "k", "k", "value=x"},
      {"ui-server", "q", "q", "\"quoted\""},
      {"ui-server", "n", "n", "x # note"},
      {"ui-server", "s", "s", "a;b"},
      {"ui-server", "empty", "empty", ""},
      {"global", "top", "top", "1"},
  };
  for (const ItemCase& c : items) {
    auto it = r.GetItem(c.section, c.key);
    ASSERT_TRUE(it.has_value()) << c.key << ": " << it.error().message();
    EXPECT_EQ(it->Name, c.name);
    EXPECT_EQ(it->Value, c.value);
  }
  auto sec = r.Get("ui-server");
  ASSERT_TRUE(sec);
  EXPECT_EQ((*sec)->Name, "UI-Server");
  // The implicit section takes its key as its name, so it is "global" in lower case.
  EXPECT_EQ((*r.Get("GLOBAL"))->Name, "global");

  EXPECT_EQ(r.Get("Nope").error().message(), "Section nope not found");
  EXPECT_EQ(r.GetItem("Nope", "x").error().message(), "Section nope not found");
  EXPECT_EQ(r.GetItem("UI-Server", "Missing").error().message(),
            "Item missing not found in section ui-server");
}

TEST(IniParse, FailureLeavesNothing) {
  Reader r;
  ASSERT_TRUE(r.Parse("[a]\nk=v\n"));
  // The second parse fails on "broken" after its header; "a" from the first parse must be gone
  // too, not just "b".
  ASSERT_FALSE(r.Parse("[b]\nbroken\n"));
  EXPECT_FALSE(r.Get("a").has_value());
  EXPECT_FALSE(r.Get("b").has_value());
}

TEST(IniLoad, FileAndMissingFile) {
  char path[] = "/tmp/ini_test_XXXXXX";
  // mkstemp creates a file with a unique name; the descriptor is closed at once and the file
  // rewritten through ofstream.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::ofstream f(path);
    f << "[ui-server]\nhttp-port = 9200\n";
  }
  Reader r;
  ASSERT_TRUE(r.Load(path));
  EXPECT_EQ(r.GetItem("ui-server", "http-port")->Value, "9200");
  std::remove(path);
  // After the file is removed, Load on the same reader must fail with the read error, which names
  // the path.
  auto res = r.Load(path);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), std::string("open ") + path + ": No such file or directory");
  EXPECT_TRUE(res.error().is(base::ErrorKind::NotExist));
}

}  // namespace
}  // namespace ini
