/*
 * Tests the leveled logger end to end through a Capture writer that is installed once per test
 * program. The LogTest fixture starts each test with the debug level, no timestamps and an empty
 * capture. A test then logs, calls drained() (Drain followed by taking the captured texts) and
 * compares the result. Lines from different levels come through separate writer threads, so their
 * order across levels is not fixed, and tests sort before comparing. Capture's block, waitEntered
 * and unblock let a test hold a writer thread inside writeLine to imitate stalled output.
 */
#include "log/log.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace logtest {

// Collects lines; can be held shut to play a stuck terminal or pipe.
class Capture : public ulog::Writer {
 public:
  struct Line {
    std::string text;
    std::thread::id thread;
  };
  // entered_ is counted and announced before the wait, so waitEntered sees a writer that is stuck
  // while blocked_ is set. cv_.wait releases mu_, so take() and unblock() still work meanwhile.
  // The line is recorded only after unblocking, together with the writing thread's id.
  void writeLine(std::string_view line) override {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !blocked_; });
    lines_.push_back({std::string(line), std::this_thread::get_id()});
  }
  // exchange empties the store, so a later take returns only lines written after this one.
  std::vector<Line> take() {
    std::lock_guard lk(mu_);
    return std::exchange(lines_, {});
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (auto& l : take()) out.push_back(l.text);
    return out;
  }
  // entered_ is reset so that waitEntered waits for a writeLine call that counts after the block.
  void block() {
    std::lock_guard lk(mu_);
    blocked_ = true;
    entered_ = 0;
  }
  // Waits until a writer thread is stuck inside writeLine.
  void waitEntered() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return entered_ > 0; });
  }
  void unblock() {
    std::lock_guard lk(mu_);
    blocked_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
  bool blocked_ = false;
  int entered_ = 0;
};

// The Capture is allocated on the heap and never deleted. It therefore still exists for the writer
// threads and for the exit-time drain; the no-op deleter in SetUp matches this.
Capture& capture() {
  static auto* c = new Capture();
  return *c;
}

class LogTest : public ::testing::Test {
 protected:
  // InitNewLogger runs only once through call_once. Level and timestamps are reset on every test
  // because tests change them. The Drain and take that follow discard lines left over from earlier
  // tests.
  void SetUp() override {
    static std::once_flag once;
    std::call_once(once, [] {
      ulog::InitNewLogger(std::shared_ptr<ulog::Writer>(&capture(), [](ulog::Writer*) {}),
                          ulog::kDebug);
    });
    ulog::SetLogLevel(ulog::kDebug);
    ulog::SetLogTimestamp(false);
    ASSERT_TRUE(ulog::Drain());
    capture().take();
  }
  std::vector<std::string> drained() {
    EXPECT_TRUE(ulog::Drain());
    return capture().texts();
  }
};

// Kept on one line each so that the expected caller line is known.
int warnHere() { ulog::Warning("careful {}", 7); return __LINE__; }
int debugSyncHere() { ulog::DebugSync("now"); return __LINE__; }
// The Error call sits inside a lambda, so its bracket names logtest::errorHere::lambda. __LINE__
// is the same line for both the lambda and the function.
int errorHere() { auto l = [] { ulog::Error("inside"); return __LINE__; }; return l(); }

// "warn" and "verbose" get id 0 just like "info", so only ValidLevel tells an unknown name from
// info.
TEST(LogLevels, NamesAndValidity) {
  struct Case { const char* name; int id; bool valid; };
  const Case cases[] = {
      {"debug", 1, true},    {"DEBUG", 1, true},  {"info", 0, true},   {"Info", 0, true},
      {"WARNING", -1, true}, {"warning", -1, true}, {"error", -2, true}, {"Quiet", -3, true},
      {"verbose", 0, false}, {"", 0, false},        {"warn", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ulog::GetLogLevelID(c.name), c.id) << c.name;
    EXPECT_EQ(ulog::ValidLevel(c.name), c.valid) << c.name;
  }
}

// A level admits itself and every level with a lower value. For example, kInfo (0) admits warnings
// (-1) and errors (-2) but not debug (1). Sync and queued variants are filtered alike.
TEST_F(LogTest, LevelFiltering) {
  struct Case { int level; std::vector<std::string> prefixes; };
  const Case cases[] = {
      {ulog::kDebug, {"DEBUG", "DEBUG", "INFO", "WARNING", "WARNING", "ERROR", "ERROR"}},
      {ulog::kInfo, {"INFO", "WARNING", "WARNING", "ERROR", "ERROR"}},
      {ulog::kWarning, {"WARNING", "WARNING", "ERROR", "ERROR"}},
      {ulog::kError, {"ERROR", "ERROR"}},
      {ulog::kQuiet, {}},
  };
  for (const auto& c : cases) {
    ulog::SetLogLevel(c.level);
    EXPECT_EQ(ulog::GetLogLevel(), c.level);
    ulog::Debug("d");
    ulog::DebugSync("d");
    ulog::Info("i");
    ulog::Warning("w");
    ulog::WarningSync("w");
    ulog::Error("e");
    ulog::ErrorSync("e");
    std::vector<std::string> got;
    // The prefix is the text before the first space, e.g. "WARNING" from "WARNING w\n".
    for (auto& line : drained()) got.push_back(line.substr(0, line.find(' ')));
    std::sort(got.begin(), got.end());
    auto want = c.prefixes;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "level " << c.level;
  }
}

TEST_F(LogTest, LineFormatAndCallerBracket) {
  ulog::Info("hello {}", "world");
  int warnLine = warnHere();
  int errLine = errorHere();
  auto lines = drained();
  // Sorting orders ERROR before INFO before WARNING, which fixes the indices below.
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], fmt::format("ERROR inside [log_test.cc => logtest::errorHere::lambda:{}]\n", errLine));
  EXPECT_EQ(lines[1], "INFO hello world\n");  // never a caller bracket on info
  EXPECT_EQ(lines[2], fmt::format("WARNING careful 7 [log_test.cc => logtest::warnHere:{}]\n", warnLine));

  // DebugSync writes before it returns, so the line is already captured without a Drain.
  int syncLine = debugSyncHere();
  EXPECT_EQ(capture().texts(),
            std::vector<std::string>{fmt::format("DEBUG now [log_test.cc => logtest::debugSyncHere:{}]\n", syncLine)});
}

TEST_F(LogTest, TimestampIsLocalTimeWithMicroseconds) {
  // A zone far from UTC without needing tzdata, so that UTC stamps would fail.
  const char* oldTz = getenv("TZ");
  std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "XYZ-05:30", 1);
  tzset();
  ulog::SetLogTimestamp(true);
  EXPECT_TRUE(ulog::GetLogTimestamp());
  time_t before = time(nullptr);
  ulog::Info("stamped");
  int line = warnHere();
  time_t after = time(nullptr);
  ulog::SetLogTimestamp(false);
  EXPECT_FALSE(ulog::GetLogTimestamp());
  auto lines = drained();
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 2u);

  const std::regex stamp(R"(^(INFO|WARNING) \[(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\.\d{6}\] (.*)\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, stamp)) << lines[0];
  EXPECT_EQ(m[3], "stamped");
  struct tm tm {};
  // The stamp is parsed back as local time in the same TZ. tm_isdst -1 lets mktime decide daylight
  // time. The stamp carries whole seconds, so it must lie between the two time() readings.
  ASSERT_NE(strptime(m[2].str().c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr);
  tm.tm_isdst = -1;
  time_t logged = mktime(&tm);
  EXPECT_LE(before, logged);
  EXPECT_LE(logged, after);
  ASSERT_TRUE(std::regex_match(lines[1], m, stamp)) << lines[1];
  EXPECT_EQ(m[3], fmt::format("careful 7 [log_test.cc => logtest::warnHere:{}]", line));

  if (oldTz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

// "%" means nothing to fmt and passes unchanged, and "{{" prints "{". Two placeholders with one
// argument give the raw format followed by the formatter's complaint instead of an exception.
TEST_F(LogTest, EveryMessageGoesThroughTheFormatter) {
  ulog::Info("100% done, 5%d left");
  ulog::Info("{{literal}}");
  ulog::Info("{} and {}", 1);  // a format that does not fit must not throw
  auto lines = drained();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "INFO 100% done, 5%d left\n");
  EXPECT_EQ(lines[1], "INFO {literal}\n");
  EXPECT_TRUE(lines[2].starts_with("INFO {} and {} (bad log format: ")) << lines[2];
}

// Sync variants run writeLine on the calling thread, while queued lines come from the error
// level's writer thread.
TEST_F(LogTest, SyncVariantsWriteOnTheCallersThread) {
  ulog::ErrorSync("sync");
  auto sync = capture().take();
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_EQ(sync[0].thread, std::this_thread::get_id());
  ulog::Error("queued");
  ASSERT_TRUE(ulog::Drain());
  auto queued = capture().take();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_NE(queued[0].thread, std::this_thread::get_id());
}

// With 200 error messages: the writer takes message 0 and sticks in writeLine, messages 1 to 128
// fill the queue, and the producer blocks on message 129. That leaves 129 returned calls, 128
// queued and one waiter.
TEST_F(LogTest, BurstWhileOutputIsBlockedLosesNothing) {
  capture().block();
  std::atomic<int> returned{0};
  std::thread producer([&] {
    for (int i = 0; i < 200; ++i) {
      ulog::Error("burst {}", i);
      returned.fetch_add(1);
    }
  });
  // The writer thread holds message 0 inside the stuck output, 128 more fill
  // the queue, and the producer waits with message 129.
  // The waiter count alone is not enough: a producer that filled the queue
  // before the writer took message 0 still counts as waiting until it wakes,
  // so wait for the settled state (or a generous deadline).
  capture().waitEntered();
  // The deadline only bounds the wait; if it expires, the expectations below report the state
  // actually reached.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(ulog::detail::waiting(ulog::kError) > 0 && returned.load() == 129 &&
           ulog::detail::queued(ulog::kError) == 128u) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(ulog::detail::waiting(ulog::kError), 1u);
  EXPECT_EQ(ulog::detail::queued(ulog::kError), 128u);
  EXPECT_EQ(returned.load(), 129);
  EXPECT_FALSE(ulog::Drain(std::chrono::milliseconds(1)));  // still stuck: Drain gives up

  capture().unblock();
  producer.join();
  auto lines = drained();
  // A single level's lines are written by one thread in queue order, so after unblocking all 200
  // arrive numbered 0 to 199.
  ASSERT_EQ(lines.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(lines[i].starts_with(fmt::format("ERROR burst {} [", i))) << lines[i];
  }
}

// Return types, argument lists, template arguments, qualifiers and "[with ...]" tails are dropped.
// Lambdas become "lambda", anonymous namespaces vanish, and operator names keep their symbol.
TEST(LogQualifiedName, FromFunctionSignatures) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"std::string uiserver::run(int, char**)", "uiserver::run"},
      {"base::Result<> uiserver::serve(uiserver::certStore&)", "uiserver::serve"},
      {"uiserver::run(int, char**)::<lambda()>", "uiserver::run::lambda"},
      {"uiserver::run(int, char**)::<lambda()>::<lambda(int)>", "uiserver::run::lambda::lambda"},
      {"static void uiserver::run(int, char**)::L::f()", "uiserver::run::L::f"},
      {"void uiserver::{anonymous}::anon()", "uiserver::anon"},
      {"void uiserver::(anonymous namespace)::anon()", "uiserver::anon"},
      {"void uiserver::S::m() const", "uiserver::S::m"},
      {"uiserver::S::S()", "uiserver::S::S"},
      {"uiserver::S::~S()", "uiserver::S::~S"},
      {"uiserver::S::operator bool() const", "uiserver::S::operator bool"},
      {"bool uiserver::S::operator()(int)", "uiserver::S::operator()"},
      {"bool uiserver::S::operator<(const uiserver::S&) const", "uiserver::S::operator<"},
      {"std::vector<T> uiserver::tf(T) [with T = int]", "uiserver::tf"},
      {"std::map<int, std::pair<int, int> > ns::C<T>::get(int) const &", "ns::C::get"},
      {"asio::awaitable<void> http::Server::accept(asio::ip::tcp::acceptor&)", "http::Server::accept"},
      {"int main(int, char**)", "main"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ulog::detail::qualifiedName(c.in), c.out) << c.in;
}

// Lines queued before the writer threads exist are written when the process
// exits: the exit-time drain writes them on the exiting thread.
TEST(LogBeforeInit, QueuedLinesAreWrittenAtExit) {
  // The threadsafe style re-runs the test binary for the child, so the child's logger has never
  // been started. dup2 sends standard output to standard error, where the matcher reads. std::exit
  // runs the atexit drain, which writes the queued lines on the exiting thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: logger not started
  EXPECT_EXIT(
      {
        dup2(2, 1);  // the death-test matcher sees standard error
        ulog::SetLogTimestamp(false);
        ulog::Info("queued before start");
        ulog::Warning("warned before start");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "INFO queued before start\n.*WARNING warned before start \\[log_test.cc => ");
}

}  // namespace logtest
