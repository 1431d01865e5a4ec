#pragma once
// Test helpers: run the registry against captured standard output and error
// and a made-up environment, and capture what the logger writes.
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "args/arg.h"
#include "log/testing.h"

namespace args::testing {

// Replaces io() for its lifetime.
class CapturedIo {
 public:
  CapturedIo() : CapturedIo(std::map<std::string, std::string>{}) {}
  explicit CapturedIo(std::initializer_list<std::pair<const std::string, std::string>> env)
      : CapturedIo(std::map<std::string, std::string>(env)) {}
  explicit CapturedIo(std::map<std::string, std::string> env) : env_(std::move(env)) {
    saved_ = io();
    io().out = [this](std::string_view s) { out_.append(s); };
    io().err = [this](std::string_view s) { err_.append(s); };
    io().getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
  }
  ~CapturedIo() { io() = saved_; }
  CapturedIo(const CapturedIo&) = delete;
  CapturedIo& operator=(const CapturedIo&) = delete;

  std::map<std::string, std::string>& env() { return env_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  void clear() {
    out_.clear();
    err_.clear();
  }

 private:
  Io saved_;
  std::map<std::string, std::string> env_;
  std::string out_, err_;
};

// What the logger writes (see log/testing.h).
using LogCapture = ulog::testing::LogCapture;

// Parses ui-server's options from `arguments` with the environment of `io`.
inline ParseOutcome parseUI(const std::vector<std::string>& arguments) {
  return parseFlags("ui-server", "ui-server", arguments);
}

}  // namespace args::testing
