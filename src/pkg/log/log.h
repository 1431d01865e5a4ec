#pragma once
// The leveled logger: five levels, a process-wide level that may change at run
// time, optional timestamps, the caller's location on debug, warning and error
// lines, and one queue with its own writer thread per level.
//
// A line reads: prefix ("DEBUG ", "INFO ", "WARNING ", "ERROR "), then with
// timestamps on "[YYYY-MM-DD hh:mm:ss.uuuuuu] " (local time of the logging
// call), the message, and on debug, warning and error lines (never info)
// " [file.cc => ns::function:line]": the base name of the caller's source
// file, the caller's qualified name as C++ spells it without return type,
// argument lists, template arguments or anonymous namespaces
// ("uiserver::serve", "uiserver::certStore::set", a lambda inside run as
// "uiserver::run::lambda"), and the line.
//
// Formats use fmt's "{}" placeholders; print a text the way the system's %q
// does with base::quote() and a duration with base::FormatDuration(). Every
// message goes through the formatter, also without arguments ("{{" prints
// "{"); a format that does not fit its arguments never throws: the line then
// carries the raw format and the formatter's complaint.
#include <chrono>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/format.h>

// The namespace is not "log": that would collide with ::log() from <cmath>.
namespace ulog {

// The caller's location. clang 14 (the fuzzing and tooling compiler) cannot
// use libstdc++'s std::source_location; it gets the same three facts from
// the compiler builtins (the function name is then the bare name).
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation l;
    l.file_ = file;
    l.function_ = function;
    l.line_ = line;
    return l;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
};
#endif

enum Level : int { kQuiet = -3, kError = -2, kWarning = -1, kInfo = 0, kDebug = 1 };

// Where finished lines go. writeLine gets the whole line including the prefix
// and the trailing "\n" and must write it at once. Calls for one level never
// overlap (each level writer serialises its lines); calls for different levels
// may run concurrently when the same Writer serves several levels.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void writeLine(std::string_view line) = 0;
};
// A writer on a file descriptor (standard output: 1): one write() per line,
// retried on EINTR and partial writes; a failing descriptor drops the line.
std::shared_ptr<Writer> fdWriter(int fd);

// Points the four level writers at `writer`, sets the level and starts the
// four writer threads (debug, error, warning, info). Meant to be called once
// per process; a second call only repoints the writers and sets the level.
// Until the first call, queued messages wait in their queues (a caller blocks
// once its level's queue is full) and the Sync variants write to stdout.
void InitNewLogger(std::shared_ptr<Writer> writer, int level);

// Writes what is still queued, waiting at most `limit` for it; returns true
// when every queue is empty and no line is in the middle of being written.
// Without writer threads (InitNewLogger not called) the caller's thread writes
// the queued lines itself. Runs on its own at every exit() and return from
// main (registered with atexit when the logger's state is first used), so
// messages queued just before the process ends are not lost; main calls it
// too, so that the log lines come out before the final error text.
bool Drain(std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

void SetLogLevel(int level);
int GetLogLevel();
// "debug" 1, "warning" -1, "error" -2, "quiet" -3 (any case); anything else 0.
int GetLogLevelID(std::string_view name);
// True for "debug", "warning", "error", "quiet", "info" in any case.
bool ValidLevel(std::string_view name);
void SetLogTimestamp(bool on);
bool GetLogTimestamp();

// True when a message of `level` would be written now: one shared lock of the
// level and a compare, nothing else.
bool enabled(int level);

// A format string together with the location of the call that gave it.
struct Format {
  std::string_view text;
  SourceLocation loc;
  template <class S>
  Format(const S& s, SourceLocation l = SourceLocation::current())  // NOLINT
      : text(s), loc(l) {}
};

namespace detail {
void emit(int level, const SourceLocation& loc, std::string&& message, bool sync);
// Formats without throwing (see the header comment).
std::string vformat(std::string_view format, fmt::format_args args) noexcept;
// "void ns::C::f(int) const" -> "ns::C::f" (the form in the caller bracket).
std::string qualifiedName(std::string_view functionName);
// The whole text of a message as it is queued, without the level prefix.
std::string buildText(int level, const SourceLocation& loc, std::string_view message);
// For tests: texts waiting in `level`'s queue, and callers blocked on it.
size_t queued(int level);
size_t waiting(int level);

template <class... A>
void log(int level, const Format& f, bool sync, const A&... args) {
  if (!enabled(level)) return;
  std::string msg;
  if constexpr (sizeof...(A) == 0) {
    msg = vformat(f.text, fmt::format_args());
  } else {
    msg = vformat(f.text, fmt::make_format_args(args...));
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
