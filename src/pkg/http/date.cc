/*
 * Formats and parses HTTP dates through the C time functions. formatHttpDate fills exactly 29
 * bytes from gmtime_r. parseHttpDate runs a fresh Cursor over the text for each accepted layout in
 * turn, takes the first layout that consumes every byte, and hands its fields to timegm.
 * currentHttpDate keeps a per-thread copy of the current second's text, so repeated calls within
 * one second do no formatting.
 */
#include "http/date.h"

#include <ctime>

#include <chrono>
#include <cstring>

namespace http {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Writes only the last two decimal digits of v and cuts off the higher ones, so callers split a
// four-digit year into two calls.
void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// A small cursor over the text being parsed; every accessor fails softly.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  // Once ok is false, lit, digits and month all fail at once, so a parse can run every step and
  // check ok only at the end.
  bool ok = true;

  bool lit(std::string_view t) {
    if (ok && s.substr(i, t.size()) == t) {
      i += t.size();
      return true;
    }
    ok = false;
    return false;
  }
  int digits(size_t n) {
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      // A failed digit leaves i where it was and returns 0; that 0 never reaches build, because ok
      // is checked first.
      if (!ok || i >= s.size() || s[i] < '0' || s[i] > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (s[i++] - '0');
    }
    return v;
  }
  int month() {
    for (int m = 0; m < 12; ++m) {
      if (ok && s.substr(i, 3) == kMonths[m]) {
        i += 3;
        return m;
      }
    }
    ok = false;
    return 0;
  }
  // day does not look at ok; every layout calls it first, while ok is still true.
  bool day(const char* const* names) {
    for (int d = 0; d < 7; ++d) {
      std::string_view n = names[d];
      if (s.substr(i, n.size()) == n) {
        i += n.size();
        return true;
      }
    }
    ok = false;
    return false;
  }
};

// mon is 0-based, as month() returns and tm_mon expects, and timegm treats the fields as UTC. A
// seconds value of 60 passes the check.
std::optional<int64_t> build(int year, int mon, int mday, int h, int m, int sec) {
  if (mday < 1 || mday > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon;
  t.tm_mday = mday;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = sec;
  return static_cast<int64_t>(timegm(&t));
}

}  // namespace

void formatHttpDate(int64_t unixSeconds, char out[29]) {
  std::time_t tt = static_cast<std::time_t>(unixSeconds);
  std::tm t{};
  gmtime_r(&tt, &t);
  // Every field lands at a fixed offset, matching the 29-byte layout that parseHttpDate tries
  // first.
  std::memcpy(out, kDays[t.tm_wday], 3);
  out[3] = ',';
  out[4] = ' ';
  put2(out + 5, t.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, kMonths[t.tm_mon], 3);
  out[11] = ' ';
  int year = t.tm_year + 1900;
  // Example: year 1994 is written as put2(19) followed by put2(94).
  put2(out + 12, year / 100);
  put2(out + 14, year % 100);
  out[16] = ' ';
  put2(out + 17, t.tm_hour);
  out[19] = ':';
  put2(out + 20, t.tm_min);
  out[22] = ':';
  put2(out + 23, t.tm_sec);
  std::memcpy(out + 25, " GMT", 4);
}

std::string formatHttpDate(int64_t unixSeconds) {
  char buf[29];
  formatHttpDate(unixSeconds, buf);
  // buf has no terminator, so the string is built from its exact size.
  return std::string(buf, sizeof buf);
}

std::optional<int64_t> parseHttpDate(std::string_view s) {
  {
    // Sun, 06 Nov 1994 08:49:37 GMT
    Cursor c{s};
    c.day(kDays);
    c.lit(", ");
    int mday = c.digits(2);
    c.lit(" ");
    int mon = c.month();
    c.lit(" ");
    int year = c.digits(4);
    c.lit(" ");
    int h = c.digits(2);
    c.lit(":");
    int m = c.digits(2);
    c.lit(":");
    int sec = c.digits(2);
    c.lit(" GMT");
    // A layout counts only when every step succeeded and no text is left over; otherwise the next
    // layout starts again from the beginning.
    if (c.ok && c.i == s.size()) return build(year, mon, mday, h, m, sec);
  }
  {
    // Sunday, 06-Nov-94 08:49:37 GMT
    Cursor c{s};
    c.day(kLongDays);
    c.lit(", ");
    int mday = c.digits(2);
    c.lit("-");
    int mon = c.month();
    c.lit("-");
    int year = c.digits(2);
    c.lit(" ");
    int h = c.digits(2);
    c.lit(":");
    int m = c.digits(2);
    c.lit(":");
    int sec = c.digits(2);
    c.lit(" GMT");
    // Two-digit years: 69-99 are 19xx, the rest 20xx.
    if (c.ok && c.i == s.size()) return build(year >= 69 ? 1900 + year : 2000 + year, mon, mday, h, m, sec);
  }
  {
    // Sun Nov  6 08:49:37 1994
    Cursor c{s};
    c.day(kDays);
    c.lit(" ");
    int mon = c.month();
    c.lit(" ");
    int mday = 0;
    // asctime pads a one-digit day with a space, as in "Nov  6": a second space means one digit
    // follows, otherwise two digits are read.
    if (c.ok && c.i < s.size() && s[c.i] == ' ') {
      ++c.i;
      mday = c.digits(1);
    } else {
      mday = c.digits(2);
    }
    c.lit(" ");
    int h = c.digits(2);
    c.lit(":");
    int m = c.digits(2);
    c.lit(":");
    int sec = c.digits(2);
    c.lit(" ");
    int year = c.digits(4);
    if (c.ok && c.i == s.size()) return build(year, mon, mday, h, m, sec);
  }
  return std::nullopt;
}

std::string_view currentHttpDate() {
  // The cache is per thread, so no locking is needed and each thread's view points into its own
  // buffer.
  thread_local int64_t cachedSecond = -1;
  thread_local char cached[29];
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  if (now != cachedSecond) {
    formatHttpDate(now, cached);
    cachedSecond = now;
  }
  return std::string_view(cached, sizeof cached);
}

}  // namespace http
