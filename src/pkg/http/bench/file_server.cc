// A small static file server on the HTTP platform, for measuring it against
// other servers: every path naming a regular file below the directory is
// served as that file, every other path as the index file (the way a
// single-page application is served).
//
//   http_file_server <port> <dir> [threads] [index]
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/fileserve.h"
#include "http/router.h"
#include "http/server.h"
#include "http/url.h"

namespace {

class Files : public http::Handler {
 public:
  Files(std::string dir, std::string index) : dir_(std::move(dir)), index_(std::move(index)) {}
  boost::asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override {
    std::string name = dir_ + http::cleanPath(r.path);
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
      w.header().set("Cache-Control", "no-store");
      co_await http::serveFile(w, r, dir_ + "/" + index_);
      co_return;
    }
    w.header().set("Cache-Control", "public, max-age=604800");
    co_await http::serveFile(w, r, name);
  }

 private:
  std::string dir_, index_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <port> <dir> [threads] [index]\n", argv[0]);
    return 2;
  }
  int threads = argc > 3 ? std::atoi(argv[3]) : static_cast<int>(std::thread::hardware_concurrency());
  std::string index = argc > 4 ? argv[4] : "index.html";
  boost::asio::io_context io(threads);
  auto router = std::make_shared<http::Router>();
  router->handle("/", std::make_shared<Files>(argv[2], index));
  http::ServerOptions opts;
  opts.address = std::string("127.0.0.1:") + argv[1];
  auto server = http::newPlainServer(io.get_executor(), opts, router);
  if (auto r = server->listen(); !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  boost::asio::co_spawn(io, server->serve(), [](std::exception_ptr, base::Result<>) {});
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    boost::asio::co_spawn(io, server->shutdown(std::chrono::seconds(5)),
                          [&](std::exception_ptr, base::Result<>) { io.stop(); });
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
