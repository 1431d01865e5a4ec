#pragma once
// The HTTP client that calls the API gateway. The proxy talks to it through
// gatewayClient, so tests put a fake in its place; the real one drives
// libcurl's multi interface from the server's own I/O context (curl's socket
// interface on Asio waits and timers), so no I/O thread ever blocks on the
// gateway and a call costs no hand-off to another thread.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "http/headers.h"
#include "http/http.h"

namespace uiserver {

// One gateway call as the proxy builds it.
struct gatewayRequest {
  std::string method;    // a token: "GET", "POST", ...
  std::string url;       // absolute: base URL plus request target, sent as is
  http::Headers headers;  // exactly the headers to send (the client adds only
                          // Host and the body's framing)
  // The body, streamed as it arrives; nullptr or an empty stream for none.
  // Must stay valid until the call returns.
  http::Body* body = nullptr;
};

struct gatewayResponse {
  int status = 0;
  http::Headers headers;  // of the final answer (not of a 100 Continue)
  std::string body;       // whole, as the gateway sent it
  // Set when the status and headers arrived but the body could not be read
  // to its end (connection lost, time limit); `body` then holds what came.
  std::optional<base::Error> bodyError;
};

class gatewayClient {
 public:
  virtual ~gatewayClient() = default;
  // Performs the call and reads the whole answer. A failure after the
  // answer's header is reported in gatewayResponse::bodyError. Errors: kind Timeout when
  // the client's time limit passed; Canceled when the awaiting coroutine got
  // terminal cancellation (the browser went away) or the request body could
  // not be read; any other kind for connection, TLS and protocol failures.
  // The text names the method and the URL.
  virtual boost::asio::awaitable<base::Result<gatewayResponse>> roundTrip(gatewayRequest& req) = 0;
};

// The libcurl engine: one multi handle, hence one pool of gateway
// connections, per I/O context that its clients' calls run on, shared by
// every client made from it and driven on a strand of that context. A pool
// ends with its context (connections closed, calls in flight dropped with
// their coroutines) or, for contexts still running, with the engine.
class curlEngine;
std::shared_ptr<curlEngine> newCurlEngine(size_t maxConnections = 64);

// A client on `engine` whose every call is limited to `timeout` overall
// (connect, send, answer); `verifyTLS` false skips the verification of the
// gateway's certificate and host name. Connections made with and without
// verification are never shared with each other. Gateway connections speak
// HTTP/1.1 with keep-alive; requests carry no Accept, Accept-Encoding,
// User-Agent or Expect header; a body of known length is sent with
// Content-Length, one of unknown length chunked.
std::shared_ptr<gatewayClient> newCurlClient(std::shared_ptr<curlEngine> engine, base::Duration timeout,
                                             bool verifyTLS);

// The proxy's two clients, verifying the gateway's certificate and not,
// each limited to `timeout` per call.
struct gatewayClients {
  std::shared_ptr<gatewayClient> verifying;
  std::shared_ptr<gatewayClient> insecure;
};
gatewayClients newGatewayClients(base::Duration timeout);

}  // namespace uiserver
