#pragma once
// The reverse proxy for everything under /api/: it lets a request through
// only with a login (the zk-at cookie) unless the path is one of the public
// ones, sends it to the next gateway host in turn with exactly the headers
// the gateway expects, turns token answers into cookies, and maps every
// failure to a JSON answer with a fixed status.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "helpers/client_ip.h"
#include "http/http.h"
#include "ui-server/gateway_client.h"

namespace uiserver {

// Path patterns of the request classes, matched against the whole decoded
// path ("\d" is an ASCII digit):
//   orgLogin:    ^/api/[^/]+/cdn/orgs/\d+$
//   impersonate: ^/api/v1/(cdn/)?auth/impersonate/org/(\d+|stop)$
//   idpCallback: ^/api/[^/]+/(cdn/)?orgs/\d+/callback$
bool matchesOrgLogin(std::string_view path);
bool matchesImpersonate(std::string_view path);
bool matchesIdpCallback(std::string_view path);

// A POST to an organisation log-in path or to a path ending "/auth/select-org".
bool isLoginToOrgEndpoint(const http::Request& r);

// The scheme of the browser's request: the first X-Forwarded-Proto value
// when it is not empty (taken as it is), else "https" over TLS, else "http".
std::string requestScheme(const http::Request& r);

// The whole of `data` as one gzip stream at the default level.
base::Result<std::string> gzipBytes(std::string_view data);

// The JSON failure answer: `status`, Content-Type "application/json" and
// {"error":<message>} followed by a line feed.
boost::asio::awaitable<void> errorResponse(http::ResponseWriter& w, int status, std::string_view message);

// A response writer that keeps the whole answer in memory. Its header map
// stays writable after a status was set, so the holder can still change the
// answer before copying it with flushTo.
class captureWriter : public http::ResponseWriter {
 public:
  http::Headers& header() override { return hdr_; }
  // The first status counts; 0 until writeHeader or write.
  void writeHeader(int code) override {
    if (status_ == 0) status_ = code;
  }
  bool wroteHeader() const override { return status_ != 0; }
  int status() const override { return status_; }
  // Sets the status to 200 when none was set and appends to the body.
  boost::asio::awaitable<base::Result<>> write(std::string_view data) override;
  boost::asio::awaitable<base::Result<>> flush() override;
  boost::asio::awaitable<base::Result<>> sendFile(int fd, uint64_t offset, uint64_t len) override;

  const http::Headers& headers() const { return hdr_; }
  const std::string& body() const { return body_; }

  // Copies the held answer to `w`: Set-Cookie lines are added after those
  // already on w; for every other name the held values replace w's. Then
  // the held status (200 when none was set) and body.
  boost::asio::awaitable<base::Result<>> flushTo(http::ResponseWriter& w);

 private:
  http::Headers hdr_;
  int status_ = 0;
  std::string body_;
};

class apiHandler : public http::Handler {
 public:
  // `client` verifies the gateway's certificate, `insecureClient` does not
  // (chosen per call by option api-tls-allow-insecure); `trustedProxies`
  // rules X-Forwarded-For.
  apiHandler(std::shared_ptr<gatewayClient> client, std::shared_ptr<gatewayClient> insecureClient,
             std::vector<helpers::IPPrefix> trustedProxies);

  // The authentication gate, then one draw of host() and proxyRequest.
  boost::asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override;

  // One gateway call for `r` against `baseURL` ("" answers 500), with
  // `accessToken` (the zk-at value, may be empty) for the Authorization
  // header; writes the answer, or the failure answer, to `w`. Usable with a
  // captureWriter and a request made up by the caller (single sign-on).
  boost::asio::awaitable<void> proxyRequest(http::ResponseWriter& w, http::Request& r, std::string_view baseURL,
                                            std::string_view accessToken);

  // The next entry of option api-hosts in turn; "" when there is none.
  std::string host();
  // True when the decoded path equals an entry of browser-security-exclusions.
  bool isBrowserExcluded(const http::Request& r) const;
  // The address for X-Forwarded-For, without port.
  std::string clientIP(const http::Request& r) const;

  boost::asio::awaitable<void> sendServerFailure(http::ResponseWriter& w);
  boost::asio::awaitable<void> sendUpstreamFailure(http::ResponseWriter& w, const base::Error& err);
  boost::asio::awaitable<void> sendAuthFailure(http::ResponseWriter& w, const http::Request& r);

 private:
  // The call behind proxyRequest, owning its host and token.
  boost::asio::awaitable<void> proxy(http::ResponseWriter& w, http::Request& r, std::string baseURL,
                                     std::string accessToken);

  std::shared_ptr<gatewayClient> client_;
  std::shared_ptr<gatewayClient> insecureClient_;
  std::atomic<uint64_t> nextIdx_{0};
  const std::vector<helpers::IPPrefix> trustedProxies_;
};

// The proxy of the process: reads compile-timeout (call limit: that plus
// 5 s) and trusted-proxy-cidrs once; an invalid prefix list is logged
// ("Ignoring trusted-proxy-cidrs, X-Forwarded-For stays untrusted: %v") and
// leaves X-Forwarded-For untrusted. Both clients share one connection pool.
std::shared_ptr<apiHandler> newAPIHandler();

}  // namespace uiserver
