#pragma once
// In-memory doubles for driving handlers in unit tests without sockets.
#include <functional>
#include <string>

#include "http/http.h"

namespace http::testing {

// A request body from a string, read in pieces of at most `chunk` bytes.
class StringBody : public Body {
 public:
  explicit StringBody(std::string data, size_t chunk = 65536, bool knownLength = true)
      : data_(std::move(data)), chunk_(chunk), known_(knownLength) {}
  asio::awaitable<base::Result<size_t>> read(std::span<char> buf) override;
  int64_t contentLength() const override { return known_ ? static_cast<int64_t>(data_.size()) : -1; }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t chunk_;
  bool known_;
};

// Records what a handler answers.
class RecordingWriter : public ResponseWriter {
 public:
  Headers& header() override { return wroteHeader_ ? sent_ : headers_; }
  void writeHeader(int status) override;
  bool wroteHeader() const override { return wroteHeader_; }
  int status() const override { return status_; }
  asio::awaitable<base::Result<>> write(std::string_view data) override;
  asio::awaitable<base::Result<>> flush() override;
  asio::awaitable<base::Result<>> sendFile(int fd, uint64_t offset, uint64_t len) override;

  // What the client received: the headers as they were when the header was
  // written, and the body.
  const Headers& sentHeaders() const { return wroteHeader_ ? headers_ : sent_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }

 private:
  Headers headers_;
  Headers sent_;  // scratch for changes made after the header was written
  bool wroteHeader_ = false;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
};

// A request with the given method and target (path and query split and
// decoded as the server does), Host "example.com", peer 192.0.2.1:12345, and
// an empty body unless one is given.
Request makeRequest(std::string method, std::string target, std::string body = {});

// Runs handler.serve(w, r) to completion on a private io_context.
void serve(Handler& handler, ResponseWriter& w, Request& r);
// Runs any awaitable to completion on a private io_context.
void run(std::function<asio::awaitable<void>()> fn);

}  // namespace http::testing
