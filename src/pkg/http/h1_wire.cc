/*
 * Writes HTTP/1.1 status lines, header lines and complete plain-text error answers into strings.
 * It also reads a few header values: Content-Length digits and comma-separated tokens. It can tell
 * whether a request line names a major version other than 1. appendStatusLine is shared by callers
 * and by errorReply.
 */
#include "http/h1_wire.h"

#include <array>
#include <cstring>

#include "base/text.h"
#include "http/http.h"

namespace http::detail {

namespace {
// Marks the bytes allowed in a header name: letters, digits and the listed symbols. Spaces, colons
// and control bytes stay false.
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; c++) t[c] = true;
  for (int c = 'A'; c <= 'Z'; c++) t[c] = true;
  for (int c = '0'; c <= '9'; c++) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();
}  // namespace

void appendStatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += statusText(status);
  out += "\r\n";
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  if (name.empty()) return;
  for (unsigned char c : name) {
    // A name with any byte outside the table drops the whole header without writing anything.
    if (!kTokenBytes[c]) return;
  }
  // Every answer's header passes here, some long (a security policy): look
  // for line breaks with memchr, and mend the copy only when there are some.
  const bool lineBreak = !value.empty() && (std::memchr(value.data(), '\r', value.size()) != nullptr ||
                                            std::memchr(value.data(), '\n', value.size()) != nullptr);
  out.append(name).append(": ", 2);
  const size_t start = out.size();
  out.append(value);
  // CR and LF in the copied value become spaces, so a value can never end the line early and start
  // another header.
  if (lineBreak) {
    for (size_t i = start; i < out.size(); ++i) {
      if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    }
  }
  out.append("\r\n", 2);
}

std::optional<uint64_t> parseContentLength(std::string_view v) {
  v = base::trimSpace(v);
  // At most 18 digits keeps n*10+digit below the uint64 limit. Empty values, signs and inner
  // spaces are rejected.
  if (v.empty() || v.size() > 18) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

bool hasToken(std::string_view value, std::string_view token) {
  // The match is case-insensitive and must cover a whole comma-separated item. "gzip, Chunked"
  // matches "chunked", but "chunkedx" does not.
  for (auto piece : base::split(value, ',')) {
    if (base::iequals(base::trimSpace(piece), token)) return true;
  }
  return false;
}

// Returns false until a full first line (ending in CRLF) is present. It is true only for a last
// word of exactly HTTP/d.d with a major digit other than 1, such as HTTP/2.0.
bool isOtherHttpVersion(std::string_view input) {
  auto eol = input.find("\r\n");
  if (eol == std::string_view::npos) return false;
  std::string_view line = input.substr(0, eol);
  auto sp = line.rfind(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view v = line.substr(sp + 1);
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && v[5] >= '0' && v[5] <= '9' && v[5] != '1' && v[6] == '.' &&
         v[7] >= '0' && v[7] <= '9';
}

// The body reads "<status> <statusText>", with ": detail" added when detail is non-empty.
// Content-Length is counted from that body, and Connection: close is always sent.
std::string errorReply(int status, std::string_view detail, std::string_view date) {
  std::string body = std::to_string(status);
  body += ' ';
  body += statusText(status);
  if (!detail.empty()) {
    body += ": ";
    body += detail;
  }
  std::string out;
  out.reserve(160 + body.size());
  appendStatusLine(out, status);
  out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: ";
  out += date;
  out += "\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

}  // namespace http::detail
