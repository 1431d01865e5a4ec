/*
 * Proxies browser calls under /api/ to a gateway host. serve checks for the zk-at cookie unless
 * the path is one of the public classes, draws a host in turn from option api-hosts and hands over
 * to proxy. proxy builds a fresh gatewayRequest, sends it through the verifying or the insecure
 * client, and writes the answer back. Token answers from log-in, refresh, impersonation,
 * passwordless and identity-provider paths become cookies through handleTokenResponse, and large
 * answers are gzipped with a per-thread compressor. Every failure on the way is logged and ends in
 * a fixed JSON answer from errorResponse, while a logout is answered before the gateway is called;
 * captureWriter holds a whole answer in memory for a later flushTo.
 */
#include "ui-server/api.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "args/getters.h"
#include "base/text.h"
#include "ds/peer_json.h"
#include "http/cookie.h"
#include "http/url.h"
#include "log/log.h"
#include "ui-server/auth_cookies.h"
#include "ui-server/chain.h"
#include "ui-server/guards.h"

namespace uiserver {

namespace asio = boost::asio;

// The three path patterns are matched by hand: they run on every API call
// and are simple enough that a regular expression engine adds only cost.
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes `lit` at the front of s.
bool eat(std::string_view& s, std::string_view lit) {
  // Requires `lit` whole at the front; on a mismatch s is left untouched, so a caller can try an
  // optional literal and go on either way.
  if (!base::startsWith(s, lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

// Consumes one or more digits.
bool eatDigits(std::string_view& s) {
  // Counts the leading run of ASCII digits; with none, s stays unchanged and the match fails.
  size_t n = 0;
  while (n < s.size() && isDigit(s[n])) n++;
  if (n == 0) return false;
  s.remove_prefix(n);
  return true;
}

// Consumes a non-empty segment without "/".
bool eatSegment(std::string_view& s) {
  size_t n = s.find('/');
  // n == 0 is an empty segment, as in "/api//cdn/..."; npos means no slash follows, and each
  // pattern needs more text after its segment, so both fail. The slash itself is left for the next
  // step.
  if (n == 0 || n == std::string_view::npos) return false;
  s.remove_prefix(n);
  return true;
}

}  // namespace

bool matchesOrgLogin(std::string_view p) {
  // Example "/api/v1/cdn/orgs/12": "/api/" leaves "v1/cdn/orgs/12", the segment leaves
  // "/cdn/orgs/12", the literal leaves "12", the digits leave "" and the match holds; a trailing
  // "/" would leave text and fail.
  return eat(p, "/api/") && eatSegment(p) && eat(p, "/cdn/orgs/") && eatDigits(p) && p.empty();
}

bool matchesImpersonate(std::string_view p) {
  if (!eat(p, "/api/v1/")) return false;
  // Optional step: its result is ignored, so the path matches with or without "cdn/".
  eat(p, "cdn/");
  if (!eat(p, "auth/impersonate/org/")) return false;
  // Only the exact rest "stop" matches here; "stopp" is not digits either and fails below.
  if (p == "stop") return true;
  return eatDigits(p) && p.empty();
}

bool matchesIdpCallback(std::string_view p) {
  // The third eat takes the slash that eatSegment leaves in place.
  if (!eat(p, "/api/") || !eatSegment(p) || !eat(p, "/")) return false;
  eat(p, "cdn/");
  // The rest after the org number must be exactly "/callback", so a trailing slash or further
  // segments fail.
  return eat(p, "orgs/") && eatDigits(p) && p == "/callback";
}

bool isLoginToOrgEndpoint(const http::Request& r) {
  // Only POST counts: a GET to either path is not a log-in, and its answer passes untouched.
  return r.method == "POST" && (matchesOrgLogin(r.path) || base::endsWith(r.path, "/auth/select-org"));
}

std::string requestScheme(const http::Request& r) {
  if (auto proto = r.headers.value("X-Forwarded-Proto"); !proto.empty()) return std::string(proto);
  return r.tls ? "https" : "http";
}

namespace {

// A deflate stream writing the gzip format; ended on every way out.
class gzipStream {
 public:
  // 15 + 16 asks zlib for its largest window with a gzip header and trailer instead of the zlib
  // wrapper; 8 is zlib's default memory level. A failed init is kept in ok_ and reported by each
  // compress call.
  gzipStream() { ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~gzipStream() {
    // deflateEnd only for a stream that was initialised.
    if (ok_) deflateEnd(&z_);
  }
  gzipStream(const gzipStream&) = delete;
  gzipStream& operator=(const gzipStream&) = delete;

  base::Result<std::string> compress(std::string_view data) {
    if (!ok_) return base::Fail("gzip: cannot initialise the compressor");
    // The stream is reused per thread, so after the first answer it must be reset to start a fresh
    // gzip member, header included.
    if (used_ && deflateReset(&z_) != Z_OK) return base::Fail("gzip: cannot reset the compressor");
    used_ = true;
    std::string out;
    // deflateBound gives the most one Z_FINISH pass can produce for this length, so the loop
    // normally runs once; the 32 extra bytes are headroom.
    out.resize(deflateBound(&z_, data.size()) + 32);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    size_t have = 0;
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + have);
      z_.avail_out = static_cast<uInt>(out.size() - have);
      // All input is given with Z_FINISH: deflate returns Z_STREAM_END when done, and Z_OK or
      // Z_BUF_ERROR when output space ran out, which grows the buffer for another pass.
      int rc = deflate(&z_, Z_FINISH);
      // have counts the bytes written across passes, so the next pass continues right after them.
      have = out.size() - z_.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return base::Fail(fmt::format("gzip: {}", z_.msg ? z_.msg : "deflate failed"));
      }
      out.resize(out.size() * 2);
    }
    // Trims the unused tail of the buffer.
    out.resize(have);
    return out;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool used_ = false;
};

bool isLogout(const http::Request& r) { return base::endsWith(r.path, "/auth/logout"); }
bool isRefresh(const http::Request& r) { return base::endsWith(r.path, "/auth/refresh"); }
bool isLogin(const http::Request& r) { return base::endsWith(r.path, "/auth/login"); }
bool isPasswordless(const http::Request& r) { return base::endsWith(r.path, "/cdn/auth/passwordlesslogin"); }
bool isWhoAmI(const http::Request& r) { return base::endsWith(r.path, "/auth/whoami"); }

}  // namespace

base::Result<std::string> gzipBytes(std::string_view data) {
  // avail_in and avail_out are uInt; inputs over half its range are refused so the casts in
  // compress hold the length with room to spare.
  if (data.size() > std::numeric_limits<uInt>::max() / 2) {
    return base::Fail("gzip: body too large to compress in one piece");
  }
  // The compressor's state is a quarter megabyte; allocating it per answer
  // costs more than the compression of a typical answer.
  thread_local gzipStream z;
  return z.compress(data);
}

asio::awaitable<void> errorResponse(http::ResponseWriter& w, int status, std::string_view message) {
  std::string body = "{\"error\":";
  ds::AppendJSONString(body, message);
  body += "}\n";
  // Content-Type is set before writeHeader so it is part of the headers sent with the status.
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  co_await w.write(body);
}

asio::awaitable<base::Result<>> captureWriter::write(std::string_view data) {
  // A write without a prior status counts as 200, and later writeHeader calls are then ignored.
  if (status_ == 0) status_ = 200;
  body_.append(data);
  co_return base::Result<>{};
}

asio::awaitable<base::Result<>> captureWriter::flush() {
  if (status_ == 0) status_ = 200;
  co_return base::Result<>{};
}

asio::awaitable<base::Result<>> captureWriter::sendFile(int, uint64_t, uint64_t) {
  // A captured answer has no file to send; callers get an Invalid error.
  co_return base::Fail("captureWriter: sendFile is not supported", base::ErrorKind::Invalid);
}

asio::awaitable<base::Result<>> captureWriter::flushTo(http::ResponseWriter& w) {
  http::Headers& out = w.header();
  // seen holds names already copied, compared without case, so only the first held value of a name
  // replaces w's values and the following ones are added after it.
  std::vector<std::string_view> seen;
  for (const auto& [name, value] : hdr_) {
    bool first = std::find_if(seen.begin(), seen.end(), [&](std::string_view s) { return base::iequals(s, name); }) ==
                 seen.end();
    if (first) seen.push_back(name);
    // Example: w has Set-Cookie first=0 and X-Multi old; held Set-Cookie a=1, b=2 and X-Multi 1, 2
    // give first=0, a=1, b=2 and X-Multi 1, 2. Set-Cookie always adds, since each cookie is its
    // own line.
    if (base::iequals(name, "Set-Cookie") || !first) {
      out.add(name, value);
    } else {
      out.set(name, value);
    }
  }
  // Header names on w that are not held keep their values; the held status, or 200, is sent even
  // for an empty body.
  w.writeHeader(status_ ? status_ : 200);
  // No write for an empty body, so a redirect goes out with headers only.
  if (body_.empty()) co_return base::Result<>{};
  co_return co_await w.write(body_);
}

apiHandler::apiHandler(std::shared_ptr<gatewayClient> client, std::shared_ptr<gatewayClient> insecureClient,
                       std::vector<helpers::IPPrefix> trustedProxies)
    : client_(std::move(client)), insecureClient_(std::move(insecureClient)), trustedProxies_(std::move(trustedProxies)) {}

std::shared_ptr<apiHandler> newAPIHandler() {
  base::Duration limit = args::GetCompileTimeout() + std::chrono::seconds(5);
  auto prefixes = helpers::ParseTrustedProxyCIDRs(args::GetTrustedProxyCIDRs());
  std::vector<helpers::IPPrefix> trusted;
  if (prefixes) {
    trusted = std::move(*prefixes);
  } else {
    ulog::Error("Ignoring trusted-proxy-cidrs, X-Forwarded-For stays untrusted: {}", prefixes.error().message());
  }
  auto clients = newGatewayClients(limit);
  return std::make_shared<apiHandler>(std::move(clients.verifying), std::move(clients.insecure), std::move(trusted));
}

namespace {

// Calls `f` with each entry of a comma-separated list as splitCSV gives it;
// stops when f returns false. Drawing a host walks the option's text like
// this on every call rather than building the list.
template <class F>
void forEachCSV(std::string_view text, F f) {
  for (;;) {
    const size_t comma = text.find(',');
    // Each piece is trimmed, and empty pieces from ",," or blank text are skipped and never passed
    // to f. Example " a, b ,,c" calls f with a, b and c.
    std::string_view piece = base::trimSpace(text.substr(0, comma));
    if (!piece.empty() && !f(piece)) return;
    // The last piece has no comma after it.
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string apiHandler::host() {
  // The option is read on every draw, so a change of api-hosts applies at the next call without
  // rebuilding the handler.
  const std::string hosts = args::GetAPIHosts();
  size_t n = 0;
  std::string_view first;
  forEachCSV(hosts, [&](std::string_view h) {
    if (n++ == 0) first = h;
    return true;
  });
  // With no entry first stays empty and "" comes back, which proxy answers with 500; a single
  // entry needs no counter.
  if (n <= 1) return std::string(first);
  // The shared counter advances only when there are several hosts; relaxed order suffices since
  // the value only spreads calls. With three hosts, draws 0, 1, 2, 3 pick entries 0, 1, 2, 0.
  const size_t want = nextIdx_.fetch_add(1, std::memory_order_relaxed) % n;
  std::string_view chosen;
  size_t i = 0;
  // The second walk over the same local copy stops at entry want, which is always below n.
  forEachCSV(hosts, [&](std::string_view h) {
    if (i++ != want) return true;
    chosen = h;
    return false;
  });
  return std::string(chosen);
}

bool apiHandler::isBrowserExcluded(const http::Request& r) const { return isExcludedPath(r); }

std::string apiHandler::clientIP(const http::Request& r) const {
  // X-Forwarded-For is used only as far as ResolveClientIP allows for trustedProxies_; the result
  // may still carry a port.
  std::string ip = helpers::ResolveClientIP(r.remoteAddr, r.headers.value("X-Forwarded-For"), trustedProxies_);
  std::string host;
  // An address without a port fails to split and is returned as it is.
  if (helpers::splitHostPort(ip, &host, nullptr)) return host;
  return ip;
}

asio::awaitable<void> apiHandler::sendServerFailure(http::ResponseWriter& w) {
  co_await errorResponse(w, 500, "Internal server error");
}

asio::awaitable<void> apiHandler::sendUpstreamFailure(http::ResponseWriter& w, const base::Error& err) {
  // A timeout becomes 504; every other gateway failure becomes 500.
  if (err.is(base::ErrorKind::Timeout)) {
    co_await errorResponse(w, 504, "The API gateway did not answer in time");
    co_return;
  }
  co_await sendServerFailure(w);
}

asio::awaitable<void> apiHandler::sendAuthFailure(http::ResponseWriter& w, const http::Request&) {
  co_await errorResponse(w, 401, "Authentication required");
}

// serve and proxyRequest are not coroutines: they hand back the one that
// makes the call, which owns copies of the host and the token.
asio::awaitable<void> apiHandler::serve(http::ResponseWriter& w, http::Request& r) {
  // A missing cookie and an empty zk-at value both give "", and both count as no login.
  std::string token = http::cookieValue(r.headers, "zk-at").value_or("");
  if (token.empty()) {
    // These are the paths reached before or without a login, matched by suffix or by the patterns
    // above; an organisation log-in is not among them and still needs the cookie.
    bool exempt = isLogout(r) || isRefresh(r) || isLogin(r) || matchesIdpCallback(r.path) || isPasswordless(r) ||
                  matchesImpersonate(r.path) || isWhoAmI(r) || isBrowserExcluded(r);
    if (!exempt) {
      ulog::Debug("API call without authentication: {} {}", r.method, r.target);
      return sendAuthFailure(w, r);
    }
  }
  // host() is drawn once here; the same base is used for the call and for its log lines.
  std::string base = host();
  // The redacted target is built only for a log line that is written.
  if (ulog::enabled(ulog::kDebug)) ulog::Debug("Proxy start for: {} {}{}", r.method, base, redactTarget(r.target));
  return proxy(w, r, std::move(base), std::move(token));
}

asio::awaitable<void> apiHandler::proxyRequest(http::ResponseWriter& w, http::Request& r, std::string_view baseURL,
                                               std::string_view accessToken) {
  return proxy(w, r, std::string(baseURL), std::string(accessToken));
}

asio::awaitable<void> apiHandler::proxy(http::ResponseWriter& w, http::Request& r, std::string baseURL,
                                        std::string accessToken) {
  if (baseURL.empty()) {
    ulog::Error("No api-hosts configured; cannot proxy {} {}", r.method, redactTarget(r.target));
    co_await sendServerFailure(w);
    co_return;
  }
  gatewayRequest out;
  out.method = r.method;
  // The browser's raw target, query and escapes included, is appended unchanged.
  out.url = baseURL + r.target;
  out.body = r.body;
  // A sign-on code exchange carries a live authorization code in its query:
  // log lines name the target with it redacted (built only for a failure).
  const auto logURL = [&] { return baseURL + redactTarget(r.target); };
  // The method comes from the browser, so it is checked as an HTTP token before use.
  if (!http::isToken(out.method)) {
    ulog::Error("Cannot create proxy request for {} {}: {}", r.method, logURL(),
                fmt::format("invalid method {}", base::quote(out.method)));
    co_await sendServerFailure(w);
    co_return;
  }
  // The URL check catches a malformed host from api-hosts; both checks answer 500 before anything
  // is sent.
  if (auto u = http::checkUrl(out.url); !u) {
    ulog::Error("Cannot create proxy request for {} {}: {}", r.method, logURL(), u.error().message());
    co_await sendServerFailure(w);
    co_return;
  }
  // The gateway request is built from scratch: none of the browser's headers, its X-Forwarded-For
  // included, are copied here.
  out.headers.add("X-Requested-With", "Zelkor-Controller-UI-Server");
  out.headers.add("X-Forwarded-For", clientIP(r));
  setAuthHeader(out, r, accessToken);

  const bool logout = isLogout(r);
  // The 200 and the cookie removal are flushed before the gateway call, so the browser's logout
  // ends whatever the gateway answers, or if it never answers.
  if (logout) {
    // The browser's logout is complete whatever the gateway makes of it.
    removeAuthCookies(w);
    w.header().set("Content-Type", "application/json");
    w.header().set("Content-Length", "0");
    w.writeHeader(200);
    co_await w.flush();
  }

  // The option is read per call, so switching it takes effect at once.
  auto& client = args::GetAPITLSInsecure() ? insecureClient_ : client_;
  base::Result<gatewayResponse> res;
  if (logout) {
    // The browser has its answer and may leave now; the gateway must still
    // hear of the logout to end the session, so this call is not tied to
    // the browser's cancellation.
    auto ex = co_await asio::this_coro::executor;
    // co_spawn with an empty cancellation slot runs the round trip apart from this coroutine's
    // cancellation; co_await still waits for its result, so the by-reference captures stay valid.
    res = co_await asio::co_spawn(
        ex, [&]() -> asio::awaitable<base::Result<gatewayResponse>> { co_return co_await client->roundTrip(out); },
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  } else {
    try {
      res = co_await client->roundTrip(out);
    } catch (const boost::system::system_error& e) {
      // Asio throws when an operation starts after the browser's request was
      // cancelled; it is the same outcome as a cancelled call.
      res = base::Fail(fmt::format("{} {}: {}", out.method, base::quote(redactTarget(out.url)), e.what()),
                       base::ErrorKind::Canceled);
    }
  }
  if (!res) {
    ulog::Error("Proxy request failed for {} {}: {}", r.method, logURL(), res.error().message());
    // After a logout the answer is already out, so a failure is only logged.
    if (logout) co_return;
    // A browser that went away gets no answer.
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) co_return;
    co_await sendUpstreamFailure(w, res.error());
    co_return;
  }
  const int status = res->status;
  // The logout answer is already out; the gateway's status is only logged.
  if (logout) {
    ulog::Debug("Logout response: {}", status);
    co_return;
  }
  // A body cut off in transfer is not passed on; the browser gets 500 rather than partial JSON.
  if (res->bodyError) {
    ulog::Error("Failed to read proxy response body: {}", res->bodyError->message());
    co_await sendServerFailure(w);
    co_return;
  }
  std::string body = std::move(res->body);

  // The identity-provider callback ends in a redirect with no body: handleTokenResponse sets the
  // cookies and the body it returns is dropped. A non-200 falls through to plain pass-through.
  if (status == 200 && matchesIdpCallback(r.path)) {
    if (auto b = handleTokenResponse(w, body); !b) {
      ulog::Error("Error handling IDP callback: {}", b.error().message());
      co_await sendServerFailure(w);
      co_return;
    }
    std::string target = "/login/idp";
    // With no access cookie on the answer, the reply held no tokens, so the user goes back to the
    // log-in screen.
    if (!hasAccessCookie(w.header())) {
      ulog::Info("IDP callback {} returned no tokens, sending the user to the login screen", base::forLog(r.path));
      target = "/login";
    }
    // The Location uses the browser's scheme and host, not the gateway's.
    w.header().set("Location", requestScheme(r) + "://" + r.host + target);
    w.writeHeader(302);
    co_return;
  }

  // Token rewriting runs only on 200. Passwordless and impersonation answers may be empty and then
  // pass as they are, while an empty log-in answer is still handed to handleTokenResponse.
  if (status == 200 && (isLogin(r) || isLoginToOrgEndpoint(r) || (isPasswordless(r) && !body.empty()) ||
                        (matchesImpersonate(r.path) && !body.empty()))) {
    auto b = handleTokenResponse(w, body);
    if (!b) {
      ulog::Error("Error handling token response: {}", b.error().message());
      co_await sendServerFailure(w);
      co_return;
    }
    // The browser gets the body handleTokenResponse returns in place of the gateway's.
    body = std::move(*b);
  } else if (isRefresh(r)) {
    if (status == 200) {
      auto b = handleTokenResponse(w, body);
      if (!b) {
        ulog::Error("Error handling refresh response: {}", b.error().message());
        co_await sendServerFailure(w);
        co_return;
      }
      body = std::move(*b);
    } else {
      // A refused refresh ends the login: cookies are removed, and the gateway's answer passes on.
      removeAuthCookies(w);
    }
  }

  http::Headers& h = w.header();
  // X-Query-Count is the only gateway header passed on.
  if (auto qc = res->headers.value("X-Query-Count"); !qc.empty()) h.set("X-Query-Count", qc);
  auto acceptEncoding = r.headers.get("Accept-Encoding");
  // A plain substring test on Accept-Encoding, with no parsing of quality values; bodies under
  // 1024 bytes go out uncompressed.
  if (acceptEncoding && acceptEncoding->find("gzip") != std::string_view::npos && body.size() >= 1024) {
    auto gz = gzipBytes(body);
    if (!gz) {
      ulog::Error("Failed to gzip response body: {}", gz.error().message());
      co_await sendServerFailure(w);
      co_return;
    }
    body = std::move(*gz);
    h.set("Content-Encoding", "gzip");
    // add, not set, so a Vary already on w stays.
    h.add("Vary", "Accept-Encoding");
  }
  // Content-Type is always JSON, whatever the gateway sent.
  h.set("Content-Type", "application/json");
  w.writeHeader(status);
  co_await w.write(body);
}

}  // namespace uiserver
