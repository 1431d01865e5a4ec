// Placeholder implementation: writes every line synchronously. The queued
// writers replace it.
#include "log/log.h"

#include <unistd.h>

#include <atomic>

namespace ulog {

namespace {
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void writeLine(std::string_view line) override {
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  }
 private:
  int fd_;
};
std::atomic<int> gLevel{kInfo};
std::atomic<bool> gTimestamp{true};
std::shared_ptr<Writer> gWriter = std::make_shared<FdWriter>(1);
}  // namespace

std::shared_ptr<Writer> fdWriter(int fd) { return std::make_shared<FdWriter>(fd); }
void InitNewLogger(std::shared_ptr<Writer> w, int level) { gWriter = std::move(w); gLevel = level; }
void Drain(std::chrono::milliseconds) {}
void SetLogLevel(int level) { gLevel = level; }
int GetLogLevel() { return gLevel; }
int GetLogLevelID(std::string_view) { return 0; }
bool ValidLevel(std::string_view) { return true; }
void SetLogTimestamp(bool on) { gTimestamp = on; }
bool GetLogTimestamp() { return gTimestamp; }
bool enabled(int level) { return gLevel >= level; }

namespace detail {
void emit(int level, const std::source_location&, std::string&& message, bool) {
  const char* prefix = level == kDebug ? "DEBUG " : level == kInfo ? "INFO " : level == kWarning ? "WARNING " : "ERROR ";
  gWriter->writeLine(std::string(prefix) + message + "\n");
}
}  // namespace detail

}  // namespace ulog
