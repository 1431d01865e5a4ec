#pragma once
// What a handler sees of an HTTP exchange: a Request and a ResponseWriter,
// the same for HTTP/1.1 and HTTP/2, plain or TLS. Handlers never see sockets,
// Beast or nghttp2; tests drive them with http/testing.h.
//
// Cancellation: each handler coroutine runs with an Asio cancellation slot
// bound; when the client goes away (connection closed, HTTP/2 stream reset)
// the server emits terminal cancellation on it, so awaited operations that
// honour cancellation (timers, the gateway client) end early, and
// Request::clientGone() turns true.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "http/headers.h"

namespace http {

namespace asio = boost::asio;

// The request body as a stream.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to buf.size() bytes; 0 means the body has ended. Sends
  // "100 Continue" first when the client asked for it. Errors: the client
  // went away (Closed/Canceled), the read timeout passed (Timeout), a
  // malformed chunked body (Invalid).
  virtual asio::awaitable<base::Result<size_t>> read(std::span<char> buf) = 0;
  // The declared length, or -1 when unknown (chunked, HTTP/2 without it).
  virtual int64_t contentLength() const = 0;
};

struct Request {
  std::string method;      // "GET", "POST", ...
  std::string target;      // the request target as received: path and query
  std::string path;        // the decoded path of the target
  std::string rawQuery;    // the text after "?", not decoded ("" when none)
  std::string host;        // Host header (HTTP/1.1) or :authority (HTTP/2)
  Headers headers;         // request headers, without Host
  std::string remoteAddr;  // peer as "ip:port" or "[ipv6]:port"
  bool tls = false;
  std::string serverName;  // the TLS server name asked for, "" when none
  int protoMajor = 1;
  int protoMinor = 1;
  Body* body = nullptr;    // never null while a handler runs
  // Set by the server when the client has gone away.
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);

  bool clientGone() const { return gone->load(std::memory_order_relaxed); }
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response headers. Changes after the header was written have no effect.
  virtual Headers& header() = 0;
  // Sets the status. The first call counts; later calls are ignored.
  virtual void writeHeader(int status) = 0;
  virtual bool wroteHeader() const = 0;
  // The status written, or 0 before writeHeader (a write implies 200).
  virtual int status() const = 0;
  // Appends body bytes, writing the header (200 when none was set) first.
  // Bytes may be buffered until the buffer fills, flush() or the handler's end;
  // a response whose whole body is buffered when the handler returns gets a
  // Content-Length. For HEAD the bytes are counted and discarded.
  virtual asio::awaitable<base::Result<>> write(std::string_view data) = 0;
  virtual asio::awaitable<base::Result<>> flush() = 0;
  // Sends `len` bytes of the open file `fd` from `offset`: sendfile on plain
  // connections, read and write otherwise. The caller keeps ownership of fd.
  virtual asio::awaitable<base::Result<>> sendFile(int fd, uint64_t offset, uint64_t len) = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual asio::awaitable<void> serve(ResponseWriter& w, Request& r) = 0;
};

// The plain-text error reply: status, "Content-Type: text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff", any Content-Length
// removed, and the text followed by a line feed.
asio::awaitable<void> plainError(ResponseWriter& w, int status, std::string_view text);

// An awaitable that completes at once: what a handler that answered without
// waiting (its serve not being a coroutine) hands back.
asio::awaitable<void> answered();

// The reason phrase of a status code ("Not Found"), "" for unknown codes.
std::string_view statusText(int status);

}  // namespace http
