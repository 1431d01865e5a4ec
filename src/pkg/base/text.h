#pragma once
// Small text helpers shared by every package.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// A text in double quotes with backslash escapes, as the system prints %q:
// \" \\ \a \b \f \n \r \t \v, other control bytes and invalid UTF-8 bytes as
// \xNN, non-printable characters as \uNNNN or \UNNNNNNNN, the rest as is.
std::string quote(std::string_view s);

// A value from outside as a log line may show it: as it stands when it is
// printable UTF-8 throughout, otherwise quote(s), so that a newline or a
// terminal escape in it cannot start a line of its own or rewrite one.
std::string forLog(std::string_view s);

// Removes ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view trimSpace(std::string_view s);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
// Splits at every occurrence of sep; "" gives one empty element.
std::vector<std::string_view> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Decodes one UTF-8 character at s[i]; returns the code point and sets *len to
// its length, or returns -1 with *len = 1 for an invalid byte.
int32_t decodeRune(std::string_view s, size_t i, size_t* len);
bool isPrintRune(int32_t r);

}  // namespace base
