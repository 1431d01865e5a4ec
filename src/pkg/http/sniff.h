#pragma once
// Content sniffing: the media type of content whose name says nothing, from
// its first bytes, by the signature tables of the WHATWG MIME sniffing
// standard (HTML and XML prologues, PDF, PostScript, byte-order marks,
// images, audio and video, fonts, archives), falling back to
// "text/plain; charset=utf-8" when no byte looks binary and to
// "application/octet-stream" otherwise.
#include <string_view>

namespace http {

// The number of leading bytes that sniffing looks at; more are ignored.
inline constexpr size_t kSniffLen = 512;

// The media type of content starting with `data` (only its first kSniffLen
// bytes count). Never empty; the view points to a static string.
std::string_view sniffContentType(std::string_view data);

}  // namespace http
