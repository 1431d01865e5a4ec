// HTTP/1.1 over plain TCP: the one instantiation of the connection template
// for tcp::socket, and sendfile(2) for file bodies.
#include <sys/sendfile.h>

#include <csignal>

#include "http/h1_conn.h"

namespace http::detail {

asio::awaitable<error_code> sendFileOn(tcp::socket& s, int fd, uint64_t offset, uint64_t len) {
  // Asio remembers the mode it set, so only the first file on a connection
  // pays for the ioctl.
  if (!s.native_non_blocking()) {
    error_code ec;
    s.native_non_blocking(true, ec);
    if (ec) co_return ec;
  }
  while (len > 0) {
    off_t off = static_cast<off_t>(offset);
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(len, 1u << 30));
    ssize_t n = ::sendfile(s.native_handle(), fd, &off, chunk);
    if (n > 0) {
      offset += static_cast<uint64_t>(n);
      len -= static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) co_return error_code(asio::error::eof);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      auto [wec] = co_await s.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return wec;
      continue;
    }
    co_return error_code(errno, boost::system::system_category());
  }
  co_return error_code{};
}

}  // namespace http::detail

namespace http {

std::unique_ptr<Server> newPlainServer(asio::any_io_executor ex, ServerOptions opts, std::shared_ptr<Handler> handler) {
  // sendfile(2) has no MSG_NOSIGNAL: a client that left must give EPIPE, not
  // end the process.
  static const bool ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignored;
  return detail::newListener(ex, std::move(opts), std::move(handler),
                             [](std::shared_ptr<detail::ServerCore> core, detail::tcp::socket sock,
                                const detail::tcp::endpoint& peer) {
                               detail::ConnInfo info;
                               info.remoteAddr = detail::formatEndpoint(peer);
                               detail::startH1(std::move(core), std::move(sock), std::move(info));
                             });
}

}  // namespace http
