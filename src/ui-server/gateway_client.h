#pragma once
// The HTTP clients that call the API gateway. The proxy talks to them through
// gatewayClient, so tests put a fake in its place. Two real ones: the
// platform's lean HTTP/1.1 client (http/client.h), and libcurl's multi
// interface driven from the server's own I/O context (curl's socket
// interface on Asio waits and timers) for gateways reached through a proxy.
// Neither ever blocks an I/O thread.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "http/client.h"
#include "http/headers.h"
#include "http/http.h"

namespace uiserver {

// One gateway call, its answer, and the client interface (tests put a fake
// in its place): the platform's client types. roundTrip performs the call and
// reads the whole answer; a failure after the answer's header is reported in
// gatewayResponse::bodyError. Errors: kind Timeout when the client's time
// limit passed; Canceled when the awaiting coroutine got terminal
// cancellation (the browser went away) or the request body could not be
// read; any other kind for connection, TLS and protocol failures. The text
// names the method and the URL.
using gatewayRequest = http::ClientRequest;
using gatewayResponse = http::ClientResponse;
using gatewayClient = http::Client;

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
// each limited to `timeout` per call: the platform's HTTP/1.1 client, whose
// keep-alive pool belongs to the I/O context of the calls. When the
// environment names a proxy (http_proxy, https_proxy, all_proxy, in either
// case), libcurl's clients instead, which go through it (and honour
// no_proxy).
struct gatewayClients {
  std::shared_ptr<gatewayClient> verifying;
  std::shared_ptr<gatewayClient> insecure;
};
gatewayClients newGatewayClients(base::Duration timeout);

}  // namespace uiserver
