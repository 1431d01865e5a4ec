/*
 * Implements the in-memory doubles. StringBody hands out its string in bounded pieces.
 * RecordingWriter keeps the status, body and flush count instead of writing to a socket.
 * makeRequest builds a Request whose body is a StringBody. run and serve drive a coroutine to
 * completion on a fresh io_context.
 */
#include "http/testing.h"

#include <unistd.h>

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "http/url.h"

namespace http::testing {

asio::awaitable<base::Result<size_t>> StringBody::read(std::span<char> buf) {
  // For 10 bytes with chunk 4, reads return 4, 4, 2 and then 0 once pos_ reaches the end.
  size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
  std::copy_n(data_.data() + pos_, n, buf.data());
  pos_ += n;
  co_return n;
}

void RecordingWriter::writeHeader(int status) {
  // Only the first call sets the status; later calls leave it unchanged.
  if (wroteHeader_) return;
  wroteHeader_ = true;
  status_ = status;
}

asio::awaitable<base::Result<>> RecordingWriter::write(std::string_view data) {
  if (!wroteHeader_) writeHeader(200);
  body_.append(data);
  co_return base::Result<>{};
}

asio::awaitable<base::Result<>> RecordingWriter::flush() {
  if (!wroteHeader_) writeHeader(200);
  flushes_++;
  co_return base::Result<>{};
}

asio::awaitable<base::Result<>> RecordingWriter::sendFile(int fd, uint64_t offset, uint64_t len) {
  if (!wroteHeader_) writeHeader(200);
  std::string buf(len, '\0');
  // A short read near the end of the file is trimmed by the resize below, so only bytes actually
  // read reach the body.
  ssize_t n = ::pread(fd, buf.data(), len, static_cast<off_t>(offset));
  if (n < 0) co_return base::Fail(base::Error::fromErrno(errno, "pread"));
  buf.resize(static_cast<size_t>(n));
  body_ += buf;
  co_return base::Result<>{};
}

Request makeRequest(std::string method, std::string target, std::string body) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  if (auto t = parseRequestTarget(target)) {
    r.path = std::move(t->path);
    r.rawQuery = std::move(t->rawQuery);
  } else {
    // Kept as given, so a test can hand a handler what no server would.
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  }
  r.host = "example.com";
  r.remoteAddr = "192.0.2.1:12345";
  // The thread_local vector owns every body until the thread exits, so r.body stays valid after
  // this returns and when the Request is copied.
  static thread_local std::vector<std::unique_ptr<StringBody>> bodies;
  bodies.push_back(std::make_unique<StringBody>(std::move(body)));
  r.body = bodies.back().get();
  return r;
}

void run(std::function<asio::awaitable<void>()> fn) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, fn(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  // The completion handler left failure null on success; otherwise the coroutine's exception is
  // rethrown in the caller.
  if (failure) std::rethrow_exception(failure);
}

void serve(Handler& handler, ResponseWriter& w, Request& r) {
  run([&]() -> asio::awaitable<void> { co_await handler.serve(w, r); });
}

}  // namespace http::testing
