#pragma once
// The leveled logger: five levels, a process-wide level that may change at run
// time, optional timestamps, the caller's location on debug, warning and error
// lines, and one queue with its own writer thread per level.
//
// Formats use fmt's "{}" placeholders; print a text the way the system's %q
// does with base::quote() and a duration with base::FormatDuration().
#include <chrono>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/format.h>

// The namespace is not "log": that would collide with ::log() from <cmath>.
namespace ulog {

enum Level : int { kQuiet = -3, kError = -2, kWarning = -1, kInfo = 0, kDebug = 1 };

// Where finished lines go. writeLine gets the whole line including the prefix
// and the trailing "\n" and must write it at once.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void writeLine(std::string_view line) = 0;
};
// A writer on a file descriptor (standard output: 1).
std::shared_ptr<Writer> fdWriter(int fd);

// Points the four level writers at `writer`, sets the level and starts the
// four writer threads. Called once per process.
void InitNewLogger(std::shared_ptr<Writer> writer, int level);
// Writes what is still queued, waiting at most `limit`; called before exit.
void Drain(std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

void SetLogLevel(int level);
int GetLogLevel();
// "debug" 1, "warning" -1, "error" -2, "quiet" -3 (any case); anything else 0.
int GetLogLevelID(std::string_view name);
bool ValidLevel(std::string_view name);
void SetLogTimestamp(bool on);
bool GetLogTimestamp();

// True when a message of `level` would be written now.
bool enabled(int level);

// A format string together with the location of the call that gave it.
struct Format {
  std::string_view text;
  std::source_location loc;
  template <class S>
  Format(const S& s, std::source_location l = std::source_location::current())  // NOLINT
      : text(s), loc(l) {}
};

namespace detail {
void emit(int level, const std::source_location& loc, std::string&& message, bool sync);
template <class... A>
void log(int level, const Format& f, bool sync, const A&... args) {
  if (!enabled(level)) return;
  std::string msg;
  if constexpr (sizeof...(A) == 0) {
    msg = fmt::vformat(f.text, fmt::format_args());
  } else {
    msg = fmt::vformat(f.text, fmt::make_format_args(args...));
  }
  emit(level, f.loc, std::move(msg), sync);
}
}  // namespace detail

template <class... A> void Debug(Format f, const A&... a) { detail::log(kDebug, f, false, a...); }
template <class... A> void Info(Format f, const A&... a) { detail::log(kInfo, f, false, a...); }
template <class... A> void Warning(Format f, const A&... a) { detail::log(kWarning, f, false, a...); }
template <class... A> void Error(Format f, const A&... a) { detail::log(kError, f, false, a...); }
template <class... A> void DebugSync(Format f, const A&... a) { detail::log(kDebug, f, true, a...); }
template <class... A> void WarningSync(Format f, const A&... a) { detail::log(kWarning, f, true, a...); }
template <class... A> void ErrorSync(Format f, const A&... a) { detail::log(kError, f, true, a...); }

}  // namespace ulog
