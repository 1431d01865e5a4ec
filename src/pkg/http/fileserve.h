#pragma once
// Static file answers as browsers and caches expect them from a file server:
// Last-Modified and the conditional request headers (no ETags of our own),
// byte ranges (one range, several as multipart/byteranges, 416 when none can
// be satisfied), HEAD, Content-Type from the file name or the content.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace http {

// An open file to answer with. The caller keeps ownership of fd.
struct FileInfo {
  int fd = -1;
  std::string_view name;  // the file's name; its extension picks the media type
  int64_t modTime = 0;    // seconds since the epoch; 0: unknown, no Last-Modified
  uint64_t size = 0;
};

// Answers the request with the content of `f`:
// - "Last-Modified" from modTime; If-Match / If-Unmodified-Since failing give
//   412 (empty body); If-None-Match matching ("*", or any tag against a
//   handler-set "Etag") or If-Modified-Since not older than the file give
//   304 for GET and HEAD; If-Range that does not hold makes a Range ignored;
// - "Content-Type": kept when the header is present (even empty), else by
//   the name's extension (typeByExtension), else sniffed from the first 512
//   bytes;
// - "Accept-Ranges: bytes"; one range: 206 with "Content-Range"; several:
//   206 multipart/byteranges; ranges covering more than the file: the whole
//   file; none satisfiable: 416 with "Content-Range: bytes */<size>"; a
//   malformed Range: 416;
// - "Content-Length" set only when no "Content-Encoding" is set;
// - HEAD gets the headers alone.
// Error answers go through fileError.
asio::awaitable<void> serveContent(ResponseWriter& w, const Request& r, const FileInfo& f);

// Answers with the file at `path`: a request path ending in "/index.html" is
// redirected (301) to "./" (plus the query) instead; otherwise the file is
// opened and answered by serveContent. A file that does not exist gives 404
// "404 page not found", one that may not be read 403 "403 Forbidden", a
// directory 404, any other failure 500 "500 Internal Server Error".
asio::awaitable<void> serveFile(ResponseWriter& w, const Request& r, const std::string& path);

// The file service's error answer: drops "Cache-Control", "Content-Encoding",
// "Etag" and "Last-Modified" (they describe a file that is not being sent),
// then the plain-text error reply.
asio::awaitable<void> fileError(ResponseWriter& w, int status, std::string_view text);

// The byte range of a Range header, as parsed for a body of a known size.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};
enum class RangeResult { Ok, NoOverlap, Invalid };
// Parses "bytes=a-b, c-, -n" against `size`: open ends are clipped to the
// size, ranges starting past the end are dropped (NoOverlap when nothing
// else is left), anything malformed is Invalid. An empty header gives Ok
// with no ranges.
RangeResult parseRange(std::string_view header, uint64_t size, std::vector<ByteRange>& out);

}  // namespace http
