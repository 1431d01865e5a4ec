#pragma once
// An HTTP/1.1 client on Asio for calling a backend that the server fronts:
// keep-alive connections pooled per I/O context (each context that runs calls
// has its own pool, shared by every Client made with the same verification
// setting), plain TCP or TLS, the request body streamed as it arrives, the
// answer read whole. A call runs on the calling coroutine's executor and
// never blocks a thread; it ends early with the coroutine's terminal
// cancellation or at the client's overall time limit.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "http/headers.h"
#include "http/http.h"

namespace http {

struct ClientRequest {
  std::string method;  // a token: "GET", "POST", ...
  // Absolute "http://" or "https://" URL; everything after the authority
  // (up to a "#") is sent as the request target byte for byte.
  std::string url;
  Headers headers;  // exactly the headers to send; the client adds only Host
                    // and the body's framing
  // The body, streamed as it arrives; nullptr or an empty stream for none.
  // A body of known length is sent with Content-Length, one of unknown
  // length chunked. Must stay valid until the call returns.
  Body* body = nullptr;
};

struct ClientResponse {
  int status = 0;
  Headers headers;   // of the final answer (not of a 100 Continue)
  std::string body;  // whole, as the server sent it
  // Set when the status and headers arrived but the body could not be read
  // to its end (connection lost, time limit); `body` then holds what came.
  std::optional<base::Error> bodyError;
};

struct ClientOptions {
  base::Duration timeout{};  // per call, overall (connect, send, answer); 0 = none
  bool verifyTLS = true;     // false: any certificate and host name pass
  size_t maxIdlePerHost = 64;
  base::Duration idleTimeout = std::chrono::seconds(90);  // an idle connection older is closed
};

class Client {
 public:
  virtual ~Client() = default;
  // Performs the call. Errors: kind Timeout when the time limit passed;
  // Canceled when the coroutine was cancelled or the request body could not
  // be read; Invalid for a URL, method or header the client refuses to send;
  // IO (or another kind) for connection, TLS and protocol failures. The text
  // names the method and the URL as `where` gives them.
  virtual boost::asio::awaitable<base::Result<ClientResponse>> roundTrip(ClientRequest& req) = 0;
};

// `where(req)` is the prefix of every error text (the caller may redact the
// URL); null: the method and the quoted URL.
std::shared_ptr<Client> NewClient(ClientOptions opts,
                                  std::function<std::string(const ClientRequest&)> where = nullptr);

}  // namespace http
