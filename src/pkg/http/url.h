#pragma once
// URLs as the HTTP platform and its handlers need them: the request target of
// a request line, %-escaping of paths and query components, lexical path
// cleaning, query strings and application/x-www-form-urlencoded bodies, and
// absolute URLs (gateway hosts, login redirects).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace http {

// The pieces of a request target.
struct RequestTarget {
  std::string path;       // %-decoded; "*" for the asterisk form
  std::string rawQuery;   // the text after the first "?", not decoded
  std::string authority;  // "host[:port]" of an absolute-form target, else ""
};

// Parses the request target of a request line: the origin form
// ("/a/b?x=1"), the absolute form ("http://host/a?x=1", path "/" when
// empty) or "*". Errors (kind Invalid): an empty target, any other form,
// a "%" not followed by two hex digits in the path, a path decoding to a NUL.
base::Result<RequestTarget> parseRequestTarget(std::string_view target);

// Decodes %XX escapes; "+" stays "+". Error (Invalid) on a bad escape.
base::Result<std::string> pathUnescape(std::string_view s);
// Decodes a query component: %XX escapes, and "+" as a space. Error
// (Invalid) on a bad escape.
base::Result<std::string> queryUnescape(std::string_view s);

// Escapes a path for use in a URL (a Location header): letters, digits,
// "-._~" and "$&+,/:;=@" stay, every other byte becomes %XX (upper-case).
std::string escapePath(std::string_view path);
// Escapes one query component or form field: letters, digits and "-._~"
// stay, a space becomes "+", every other byte %XX.
std::string queryEscape(std::string_view s);

// Lexical path cleaning: repeated slashes become one, "." segments go, each
// ".." removes the segment before it (and at the root of a rooted path just
// goes), a trailing slash goes. "" becomes ".". The result of a rooted path
// is rooted and never climbs above "/". No file system access.
std::string cleanPath(std::string_view p);
// The canonical form of a request path: rooted ("" and "a" get a leading
// "/"), cleaned as cleanPath does, but a trailing slash is kept.
std::string cleanRequestPath(std::string_view p);

// Name/value pairs of a query string or a form body, in the order given; a
// name may appear several times.
class Values {
 public:
  using Entry = std::pair<std::string, std::string>;

  void add(std::string_view name, std::string_view value);
  // Replaces every value of `name` by this one.
  void set(std::string_view name, std::string_view value);
  void del(std::string_view name);
  bool has(std::string_view name) const;
  // The first value of `name`, "" when absent.
  std::string_view get(std::string_view name) const;
  std::vector<std::string_view> getAll(std::string_view name) const;
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  // The application/x-www-form-urlencoded text ("a=1&b=x+y"): names in
  // sorted order, the values of one name in the order they were added.
  std::string encode() const;

 private:
  std::vector<Entry> entries_;
};

// Parses a query string or form body: pairs separated by "&", name and value
// split at the first "=" (a pair without one has an empty value), both
// decoded by queryUnescape; empty pairs are skipped. A pair that cannot be
// decoded (a bad escape, or a ";" in it) is skipped, and the first such
// failure is stored in *firstError when given.
Values parseQuery(std::string_view raw, base::Error* firstError = nullptr);

// An absolute URL ("https://user@host:8443/p/a?x=1#frag").
struct Url {
  std::string scheme;    // lower case
  std::string userinfo;  // as written, "" when none
  std::string host;      // "host", "host:port", "[v6]:port"
  std::string path;      // decoded
  std::string rawPath;   // the path as written when it is not escapePath(path)
  std::string rawQuery;  // not decoded, without the "?"
  std::string fragment;  // decoded, without the "#"

  // The host without port and without IPv6 brackets.
  std::string_view hostname() const;
  // The port after the host, "" when none.
  std::string_view port() const;
  // The path as it goes on the wire: rawPath when set, else escapePath(path).
  std::string escapedPath() const;
  // The request target for this URL: escaped path ("/" when empty) plus
  // "?" and the query when there is one.
  std::string requestUri() const;
  // The whole URL written back.
  std::string string() const;
};

// An absolute URL cut into its parts as written (nothing decoded), after
// every check that parseUrl makes; views of the text given to splitUrl.
struct UrlView {
  std::string_view scheme;    // as written
  std::string_view userinfo;  // without the "@"
  bool hasUserinfo = false;
  std::string_view host;  // "host", "host:port", "[v6]:port"
  std::string_view rawPath;
  std::string_view rawQuery;  // without the "?"
  bool hasQuery = false;
  std::string_view fragment;  // escaped, without the "#"
  bool hasFragment = false;
  // What follows the authority up to a "#": the path and "?query" as
  // written, "" when there is neither.
  std::string_view target;

  std::string_view hostname() const;  // without port and IPv6 brackets
  std::string_view port() const;      // "" when none
};

// Cuts an absolute URL into its parts with parseUrl's checks and errors.
base::Result<UrlView> splitUrl(std::string_view s);

// Parses an absolute URL with a scheme and an authority. Errors (Invalid):
// no scheme, no "//" authority, a bad %-escape, a control byte or space, an
// invalid port.
base::Result<Url> parseUrl(std::string_view s);
// The errors parseUrl would give for `s`, without building the Url.
base::Result<> checkUrl(std::string_view s);

}  // namespace http
