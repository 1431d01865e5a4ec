#pragma once
// Pieces of the HTTP/1.1 wire format shared by the connection code and its
// tests: status lines, header lines, framing values, canned error answers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http::detail {

// "HTTP/1.1 404 Not Found\r\n" (an unknown code gets an empty reason).
void appendStatusLine(std::string& out, int status);
// "Name: value\r\n"; line breaks in the value become spaces so a header
// value can never start a new header line. A name that is not a token is
// dropped.
void appendHeader(std::string& out, std::string_view name, std::string_view value);
// A Content-Length value: decimal digits only, within 63 bits.
std::optional<uint64_t> parseContentLength(std::string_view v);
// True when the comma-separated header value lists `token` (any case).
bool hasToken(std::string_view value, std::string_view token);
// True when the request line at the start of `input` names an HTTP version
// other than 1.x ("GET / HTTP/2.0").
bool isOtherHttpVersion(std::string_view input);
// The complete answer to a request that could not be parsed: the status,
// plain text, "Connection: close" and the body "<code> <reason>" plus
// ": detail" when given.
std::string errorReply(int status, std::string_view detail, std::string_view date);

}  // namespace http::detail
