/*
 * Runs a real nats-server child process for tests. freePort picks a random loopback port in the
 * range 20000 to 31999 that binding shows to be free. The constructor forks and execs nats-server
 * on that port, then polls with portOpen until the port accepts connections. stop, also run by the
 * destructor, terminates and reaps the child. pid_ is the only state that tells start and stop
 * whether a child exists.
 */
#pragma once
// A real nats-server on 127.0.0.1 for tests: started on a free port, stopped
// (SIGTERM, then SIGKILL) when the object goes away.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace znats::testing {

// A port below the ephemeral range (where client sockets of other processes
// could take it) that nothing listens on now.
inline int freePort() {
  std::random_device rd;
  // It tries up to 200 random ports and returns 0 when every bind fails. Closing the socket
  // straight after bind releases the port again.
  for (int i = 0; i < 200; ++i) {
    int port = 20000 + static_cast<int>(rd() % 12000);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return port;
  }
  return 0;
}

inline bool portOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A successful connect means something is listening on the port.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class NatsServer {
 public:
  // Starts nats-server with `extra` arguments; port 0 picks a free one.
  explicit NatsServer(std::vector<std::string> extra = {}, int port = 0) : extra_(std::move(extra)) {
    port_ = port != 0 ? port : freePort();
    start();
  }
  ~NatsServer() { stop(); }
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  bool running() const { return pid_ > 0; }

  void start() {
    // start does nothing while a child is being tracked.
    if (pid_ > 0) return;
    std::vector<std::string> args = {"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port_)};
    args.insert(args.end(), extra_.begin(), extra_.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      // The argv pointers point into args, which stays alive in the child until execvp replaces
      // the process.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // The server's stdout and stderr are sent to /dev/null so they stay out of test output.
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execvp("nats-server", argv.data());
      ::_exit(127);
    }
    // The wait polls every 20 ms for up to 10 s, and start returns at the deadline whether or not
    // the server came up.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!portOpen(port_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // 250 rounds of 20 ms give the server about 5 s to exit after SIGTERM before it gets SIGKILL.
    for (int i = 0; i < 250; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::vector<std::string> extra_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace znats::testing
