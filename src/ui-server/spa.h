#pragma once
// The handler of the web application's static files: a path naming a
// regular file below the static directory is served as that file (or as a
// pre-compressed variant beside it when the client accepts one); every other
// path, including every client-side route of the application, is answered
// with the index page so that the application can route it in the browser.
// Every answer carries the "zk-api-timeout" cookie that tells the
// application how long to wait for API calls.
#include <string>
#include <string_view>

#include "http/http.h"

namespace uiserver {

// One content coding we can serve from a pre-compressed file.
struct encodingChoice {
  std::string_view token;   // "br", "gzip"; "" when nothing suitable was offered
  std::string_view suffix;  // ".br", ".gz"; "" likewise
};

// Picks the pre-compressed variant for an Accept-Encoding value: a bare "br"
// wins over a bare "gzip" whatever their order; pieces with parameters
// ("br;q=1.0", "gzip;q=0"), "*", "x-gzip" and the rest never count, since
// quality values are not evaluated at all.
encodingChoice negotiateEncoding(std::string_view acceptEncoding);

// The Set-Cookie line of the timeout cookie for the current options:
// compile-timeout plus 10 s in whole milliseconds, Path=/, Max-Age=3600,
// SameSite=Strict, Secure when secure-cookies is on, readable by scripts.
std::string apiTimeoutCookie();

// Serves the files of `staticPath`, with `indexFile` (a name inside it) as
// the answer for every path that names no regular file. The two names are
// fixed at construction; the options compile-timeout, secure-cookies, cache
// and compress are read on every request.
//
// Answers: the file (Cache-Control "public, max-age=N" from option cache, or
// "no-store" when it is 0 or less), the index (Cache-Control "no-store"), a
// 500 plain-text error naming the file when its lookup fails for any reason
// other than "does not exist" (a path continuing below a regular file,
// permission denied). Conditional requests, ranges, HEAD and the
// "/index.html" redirect are the file-serving operation's.
class spaHandler : public http::Handler {
 public:
  spaHandler(std::string staticPath, std::string indexFile);
  boost::asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override;

 private:
  std::string staticPath_;
  std::string indexPath_;  // staticPath_ joined with the index file's name
};

}  // namespace uiserver
