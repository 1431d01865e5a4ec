/*
 * Decodes UTF-8 one rune at a time, classifies runes as printable, and builds on both to quote
 * strings with backslash escapes or, in forLog, to leave printable text untouched. The remaining
 * functions are byte-wise ASCII helpers that return views or copies.
 */
#include "base/text.h"

namespace base {

// Returns the code point and sets len. On invalid input it returns -1 with len left at 1, so a
// caller can skip one byte and retry.
int32_t decodeRune(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  *len = 1;
  unsigned char c = b(0);
  if (c < 0x80) return c;
  size_t n;
  int32_t r;
  // The lead bytes C0, C1 and F5 and above are refused outright, since they could only start
  // overlong or out-of-range forms.
  if (c >= 0xC2 && c <= 0xDF) { n = 2; r = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; r = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; r = c & 0x07; }
  else return -1;
  // A sequence cut off by the end of s is reported invalid instead of being read past the end.
  if (i + n > s.size()) return -1;
  for (size_t k = 1; k < n; k++) {
    if ((b(k) & 0xC0) != 0x80) return -1;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
      (r >= 0xD800 && r <= 0xDFFF))
    return -1;
  *len = n;
  return r;
}

bool isPrintRune(int32_t r) {
  // C0 controls, DEL and the C1 range are never printable; all other ASCII is.
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r < 0x7F) return true;
  struct Range { int32_t lo, hi; };
  // Separators other than the ASCII space, format characters, private use
  // and non-characters: what a terminal would not show as a glyph.
  static constexpr Range kNot[] = {
      {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C},
      {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x1680, 0x1680}, {0x180E, 0x180E},
      {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F},
      {0x3000, 0x3000}, {0xD800, 0xF8FF}, {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF},
      {0xFFF0, 0xFFFB}, {0x110BD, 0x110BD}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const Range& g : kNot) {
    if (r >= g.lo && r <= g.hi) return false;
  }
  // Rejects the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

// All or nothing: a single invalid or unprintable rune makes the whole string quoted. An empty
// string comes back empty and unquoted.
std::string forLog(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int32_t r = decodeRune(s, i, &len);
    if (r < 0 || !isPrintRune(r)) return quote(s);
    i += len;
  }
  return std::string(s);
}

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = decodeRune(s, i, &len);
    // An invalid byte is escaped on its own, and decoding resumes at the next byte.
    if (r < 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      i += 1;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Printable runes are copied as their original bytes.
        if (isPrintRune(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          out += kHex[r >> 4];
          out += kHex[r & 15];
        } else if (r < 0x10000) {
          out += "\\u";
          for (int sh = 12; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 15];
        } else {
          out += "\\U";
          for (int sh = 28; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 15];
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

namespace {
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// ASCII only: bytes outside the letter ranges, including UTF-8 sequences, pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
}  // namespace

// Returns a view into s, valid only while the storage behind s lives.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// substr clamps to the length of s, so a prefix longer than s simply compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Always returns at least one piece: an empty string gives one empty view and "a,,b" gives three.
// Every view points into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

}  // namespace base
