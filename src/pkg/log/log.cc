/*
 * Leveled logger: each message becomes one text line, with an optional timestamp and, for levels
 * other than info, its source location. A line is either written at once by the caller or pushed
 * onto one of four bounded queues, one per level, from which a detached thread per level writes
 * it. One State object, created on first use and never destroyed, holds the level, the timestamp
 * flag, the queues and the writer slots. enqueue blocks while its queue is full. Drain, also run
 * at exit, waits for the queues to empty, or writes them itself where no thread runs.
 * InitNewLogger sets the writer on every call but starts the threads only once.
 */
#include "log/log.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/text.h"

namespace ulog {

namespace {

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  // Loops until the whole line is written, retrying after EINTR; any other error or a zero-byte
  // write drops the rest of the line.
  void writeLine(std::string_view line) override {
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

constexpr int kLevels = 4;
// Queue and writer slots are indexed debug, info, warning, error.
int slot(int level) { return 1 - level; }
constexpr const char* kPrefix[kLevels] = {"DEBUG ", "INFO ", "WARNING ", "ERROR "};
// The debug queue holds 512 texts before enqueue blocks; each of the other queues holds 128.
constexpr size_t kCapacity[kLevels] = {512, 128, 128, 128};

struct Queue {
  std::mutex mu;
  std::condition_variable notEmpty;
  std::condition_variable notFull;
  std::condition_variable idle;  // for Drain: queue empty and nothing in flight
  std::deque<std::string> items;
  size_t capacity = 0;
  bool inFlight = false;  // the writer thread holds a text it has not finished writing
  bool running = false;   // a writer thread serves this queue
  // Counted only while a caller is waiting in enqueue; detail::waiting reads it.
  size_t waiters = 0;     // callers blocked on a full queue
};

struct LevelWriter {
  // All slots start with the same Writer object but each has its own mutex, so writeLine may run
  // for two levels at the same time.
  std::mutex mu;  // serialises the lines of one level
  std::shared_ptr<Writer> writer;
};

struct State {
  std::shared_mutex levelMu;
  int level = kInfo;
  std::shared_mutex timestampMu;
  bool timestamp = true;
  Queue queues[kLevels];
  LevelWriter writers[kLevels];
  std::mutex initMu;
  bool initialised = false;

  State() {
    // Every level starts out writing to descriptor 1 through one shared FdWriter.
    auto out = std::make_shared<FdWriter>(1);
    for (int i = 0; i < kLevels; ++i) {
      queues[i].capacity = kCapacity[i];
      writers[i].writer = out;
    }
  }
};

// Never destroyed: detached writer threads and the exit-time drain use it
// after static destructors may have run.
State& state() {
  // A function-local static is initialised once even across threads; the first use also registers
  // Drain to run at exit.
  static State* s = [] {
    auto* st = new State();
    std::atexit([] { Drain(); });
    return st;
  }();
  return *s;
}

void writeNow(int idx, std::string_view text) {
  std::string line;
  // The prefix, text and newline are built into one string so each line reaches writeLine in a
  // single call under the slot's mutex.
  line.reserve(std::char_traits<char>::length(kPrefix[idx]) + text.size() + 1);
  line.append(kPrefix[idx]).append(text).push_back('\n');
  LevelWriter& w = state().writers[idx];
  std::lock_guard lk(w.mu);
  w.writer->writeLine(line);
}

void writerLoop(int idx) {
  // Signals are for the threads that wait for them (sigwait or handlers set
  // up by the server), never for a writer.
  sigset_t all;
  sigfillset(&all);
  // Blocking all signals here keeps them from being delivered to this thread.
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  Queue& q = state().queues[idx];
  for (;;) {
    std::string text;
    {
      std::unique_lock lk(q.mu);
      q.notEmpty.wait(lk, [&] { return !q.items.empty(); });
      text = std::move(q.items.front());
      q.items.pop_front();
      // inFlight is set before the lock is released, so Drain cannot see an empty queue while this
      // text is still unwritten.
      q.inFlight = true;
    }
    // A slot has just opened, so one caller blocked in enqueue may proceed.
    q.notFull.notify_one();
    writeNow(idx, text);
    {
      std::lock_guard lk(q.mu);
      q.inFlight = false;
    }
    // Drain waits on idle for an empty queue with nothing in flight.
    q.idle.notify_all();
  }
}

void enqueue(int idx, std::string&& text) {
  Queue& q = state().queues[idx];
  {
    std::unique_lock lk(q.mu);
    // Blocks the caller until the writer thread or Drain removes a text; with no writer thread and
    // no Drain running, the caller waits.
    if (q.items.size() >= q.capacity) {
      ++q.waiters;
      q.notFull.wait(lk, [&] { return q.items.size() < q.capacity; });
      --q.waiters;
    }
    q.items.push_back(std::move(text));
  }
  // Notified after the lock is released so the writer thread does not wake only to block on q.mu.
  q.notEmpty.notify_one();
}

std::string timestampNow() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  localtime_r(&ts.tv_sec, &tm);
  // struct tm counts years from 1900 and months from 0, hence the offsets; nanoseconds divided by
  // 1000 give the six-digit microseconds.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     static_cast<long>(ts.tv_nsec / 1000));
}

// Trailing slashes are stripped first: "a/b/" becomes "a/b" and then "b"; "/" stays "/" and ""
// stays "".
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return path;
}

// Index just past the bracket group that opens at s[i].
size_t skipGroup(std::string_view s, size_t i, char open, char close) {
  // Counts nesting so "<lambda(int)>" or "vector<pair<a,b>>" is skipped as one group; an unclosed
  // group runs to the end of s.
  int depth = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == open) ++depth;
    else if (s[i] == close && --depth == 0) return i + 1;
  }
  return s.size();
}

bool endsWithOperator(const std::string& out) {
  constexpr std::string_view op = "operator";
  if (out.size() < op.size() || out.compare(out.size() - op.size(), op.size(), op) != 0) return false;
  // "X::operator" matches but a name that merely ends in those letters, such as "myoperator", does
  // not.
  return out.size() == op.size() || out[out.size() - op.size() - 1] == ':';
}

}  // namespace

std::shared_ptr<Writer> fdWriter(int fd) { return std::make_shared<FdWriter>(fd); }

void InitNewLogger(std::shared_ptr<Writer> writer, int level) {
  State& s = state();
  // A null writer means standard output.
  if (!writer) writer = std::make_shared<FdWriter>(1);
  for (auto& w : s.writers) {
    std::lock_guard lk(w.mu);
    w.writer = writer;
  }
  SetLogLevel(level);
  std::lock_guard lk(s.initMu);
  if (s.initialised) return;
  s.initialised = true;
  for (int idx : {0, 3, 2, 1}) {  // debug, error, warning, info
    Queue& q = s.queues[idx];
    try {
      // The thread is detached before running is set; if creating it throws, running stays false
      // and Drain writes that queue itself.
      std::thread(writerLoop, idx).detach();
      std::lock_guard qlk(q.mu);
      q.running = true;
    } catch (const std::exception&) {
      // Without its thread the queue is still written by Drain at exit.
    }
  }
}

bool Drain(std::chrono::milliseconds limit) {
  State& s = state();
  // One deadline covers all four queues, so a slow early queue leaves less time for the later
  // ones.
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool done = true;
  for (int idx = 0; idx < kLevels; ++idx) {
    Queue& q = s.queues[idx];
    std::unique_lock lk(q.mu);
    if (q.running) {
      // A served queue is done once it is empty and the writer thread holds nothing unwritten;
      // false here means the deadline came first.
      if (!q.idle.wait_until(lk, deadline, [&] { return q.items.empty() && !q.inFlight; })) {
        done = false;
      }
      continue;
    }
    // No writer thread yet: write the waiting texts here.
    while (!q.items.empty()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        done = false;
        break;
      }
      std::string text = std::move(q.items.front());
      q.items.pop_front();
      // The lock is dropped while writing so enqueue can add texts meanwhile; the loop then picks
      // those up too, until the deadline.
      lk.unlock();
      q.notFull.notify_one();
      writeNow(idx, text);
      lk.lock();
    }
  }
  return done;
}

void SetLogLevel(int level) {
  State& s = state();
  std::unique_lock lk(s.levelMu);
  s.level = level;
}

int GetLogLevel() {
  State& s = state();
  std::shared_lock lk(s.levelMu);
  return s.level;
}

int GetLogLevelID(std::string_view name) {
  // Any unknown name gives kInfo, so "info" and a misspelt name look the same; ValidLevel tells
  // them apart.
  if (base::iequals(name, "debug")) return kDebug;
  if (base::iequals(name, "warning")) return kWarning;
  if (base::iequals(name, "error")) return kError;
  if (base::iequals(name, "quiet")) return kQuiet;
  return kInfo;
}

bool ValidLevel(std::string_view name) {
  for (std::string_view l : {"debug", "warning", "error", "quiet", "info"}) {
    if (base::iequals(name, l)) return true;
  }
  return false;
}

void SetLogTimestamp(bool on) {
  State& s = state();
  std::unique_lock lk(s.timestampMu);
  s.timestamp = on;
}

bool GetLogTimestamp() {
  State& s = state();
  std::shared_lock lk(s.timestampMu);
  return s.timestamp;
}

// A larger level number is more verbose: a message shows when the set level is at least its own.
bool enabled(int level) { return GetLogLevel() >= level; }

namespace detail {

std::string vformat(std::string_view format, fmt::format_args args) noexcept {
  // On a format error the raw format is returned with the error appended; if even that throws, the
  // text is empty, keeping the function noexcept.
  try {
    return fmt::vformat(format, args);
  } catch (const std::exception& e) {
    try {
      return fmt::format("{} (bad log format: {})", format, e.what());
    } catch (...) {
      return std::string();
    }
  }
}

std::string qualifiedName(std::string_view fn) {
  // Turns a full function signature into its qualified name. Trace for "void
  // ns::Foo<int>::bar(int) const": the space after "void" clears out, "<int>" is skipped, and the
  // argument list ends the scan because " const" follows, giving "ns::Foo::bar".
  if (auto with = fn.find(" [with "); with != std::string_view::npos) fn = fn.substr(0, with);
  std::string out;
  size_t i = 0;
  while (i < fn.size()) {
    char c = fn[i];
    // Right after "operator", symbols, "()" and "[]" are copied as part of the name, so
    // "operator<" and "operator()" are not mistaken for a template or the argument list.
    if (endsWithOperator(out)) {
      if (c == ' ') {  // conversion operator, operator new / delete
        out += ' ';
        ++i;
        continue;
      }
      if (c == '(' || c == '[') {
        out += c == '(' ? "()" : "[]";
        i += 2;
        continue;
      }
      constexpr std::string_view symbols = "+-*/%^&|~!=<>,";
      if (symbols.find(c) != std::string_view::npos) {
        while (i < fn.size() && symbols.find(fn[i]) != std::string_view::npos) out += fn[i++];
        continue;
      }
    }
    // Spaces inside templates and argument lists are skipped as groups, so a space here ends a
    // return type or specifier that was collected so far.
    if (c == ' ') {  // what came before was the return type or a specifier
      out.clear();
      ++i;
    } else if (c == '(') {
      if (fn.substr(i).starts_with("(anonymous namespace)")) {
        i += std::string_view("(anonymous namespace)").size();
        if (fn.substr(i).starts_with("::")) i += 2;
        continue;
      }
      i = skipGroup(fn, i, '(', ')');  // the argument list
      // A "::" after the arguments means a lambda or local class nested in this function:
      // "ns::f()::<lambda(int)>" becomes "ns::f::lambda".
      if (!fn.substr(i).starts_with("::")) break;  // const, noexcept, & follow
      out += "::";  // a lambda or local class inside this function
      i += 2;
    } else if (c == '<') {
      if (fn.substr(i + 1).starts_with("lambda")) out += "lambda";
      i = skipGroup(fn, i, '<', '>');
    } else if (c == '{') {  // {anonymous}
      i = skipGroup(fn, i, '{', '}');
      if (fn.substr(i).starts_with("::")) i += 2;
    } else {
      out += c;
      ++i;
    }
  }
  // When nothing was collected the signature is returned as given, minus any " [with " part.
  if (out.empty()) return std::string(fn);
  return out;
}

std::string buildText(int level, const SourceLocation& loc, std::string_view message) {
  std::string text(message);
  // Location is added to every level but info, and only when the line is non-zero and the file
  // name non-empty; e.g. " [a.cc => ns::f:42]".
  if (level != kInfo && loc.line() != 0 && loc.file_name() != nullptr && *loc.file_name() != '\0') {
    text += fmt::format(" [{} => {}:{}]", baseName(loc.file_name()),
                        qualifiedName(loc.function_name()), loc.line());
  }
  bool stamp;
  {
    State& s = state();
    std::shared_lock lk(s.timestampMu);
    stamp = s.timestamp;
  }
  // The flag is read under its own lock, and the timestamp is put in front of the
  // location-suffixed text.
  if (stamp) text = fmt::format("[{}] {}", timestampNow(), text);
  return text;
}

void emit(int level, const SourceLocation& loc, std::string&& message, bool sync) {
  // Levels outside the four slots, such as quiet, are dropped here.
  if (level < kError || level > kDebug) return;
  std::string text = buildText(level, loc, message);
  if (sync) {
    // A sync line is written in the caller's thread and bypasses the queue, so it can appear
    // before queued lines of the same level.
    writeNow(slot(level), text);
  } else {
    enqueue(slot(level), std::move(text));
  }
}

size_t queued(int level) {
  // queued and waiting read the counts under the queue's lock; the values can change as soon as it
  // is released.
  Queue& q = state().queues[slot(level)];
  std::lock_guard lk(q.mu);
  return q.items.size();
}

size_t waiting(int level) {
  Queue& q = state().queues[slot(level)];
  std::lock_guard lk(q.mu);
  return q.waiters;
}

}  // namespace detail

}  // namespace ulog
