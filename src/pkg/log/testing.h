#pragma once
// Test helper: a logger writer that keeps every line, for tests that check
// what was logged.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "log/log.h"

namespace ulog::testing {

class LogCapture : public Writer {
 public:
  void writeLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_.append(line);
  }
  // Everything written so far, after the queues have been drained.
  std::string text() {
    Drain();
    std::lock_guard lock(mu_);
    return text_;
  }
  // As text(), and starts again empty.
  std::string take() {
    Drain();
    std::lock_guard lock(mu_);
    return std::exchange(text_, {});
  }
  void clear() { take(); }
  // Waits (bounded) until `needle` has been logged.
  bool waitFor(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The program's logger, writing here without timestamps. Installed once
  // per test program, at the level of the first call.
  static LogCapture& install(int level = kInfo) {
    static std::shared_ptr<LogCapture> capture = [level] {
      auto c = std::make_shared<LogCapture>();
      InitNewLogger(c, level);
      SetLogTimestamp(false);
      return c;
    }();
    return *capture;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace ulog::testing
