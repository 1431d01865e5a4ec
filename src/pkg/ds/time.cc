/*
 * Parses and prints the RFC 3339 times of Time and keeps the written zone offset, so a parsed time
 * prints back with the same zone; trailing zeros of a fraction are dropped. Parsing checks the
 * date and clock at fixed positions, reads an optional fraction, and then requires "Z" or "±hh:mm"
 * with nothing after it. The instant is stored in UTC by subtracting the offset, and printing adds
 * it back before splitting the result into date and clock.
 */
#include "ds/time.h"

#include <fmt/format.h>

#include "base/text.h"

namespace ds {

namespace {

// Reads exactly n decimal digits at pos and leaves *out untouched on failure. A text that is too
// short fails instead of being read past its end.
bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

base::Result<Time> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] {
    return base::Fail(fmt::format("parsing time {} as RFC 3339: invalid syntax", base::quote(s)),
                      base::ErrorKind::Invalid);
  };
  int y, mo, d, h, mi, sec;
  // The shortest valid text, with a "Z" zone and no fraction, has 20 characters. The size check
  // therefore guards the separator reads at fixed positions.
  if (!digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &mo) || s[7] != '-' ||
      !digits(s, 8, 2, &d) || s[10] != 'T' || !digits(s, 11, 2, &h) || s[13] != ':' ||
      !digits(s, 14, 2, &mi) || s[16] != ':' || !digits(s, 17, 2, &sec)) {
    return bad();
  }
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    // The first fraction digit is worth 10^8 ns, so ".5" gives 500000000. Digits after the ninth
    // are accepted but dropped.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) {
        frac += (s[pos] - '0') * scale;
        scale /= 10;
      }
      pos++;
    }
    // A dot with no digits after it is a syntax error.
    if (pos == start) return bad();
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    // For example, "-05:30" gives -(5*3600 + 30*60) = -19800 seconds.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // A date that does not exist, such as the 30th of February, fails here with a range error. A
  // second of 60 is rejected as well.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) {
    return base::Fail(fmt::format("parsing time {}: value out of range", base::quote(s)),
                      base::ErrorKind::Invalid);
  }
  Time t;
  t.offsetSeconds = offset;
  // For example, 06:23:13 at +01:00 is stored as 05:23:13 UTC with an offset of 3600.
  t.utc = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - seconds(offset);
  t.nanos = static_cast<uint32_t>(frac);
  return t;
}

std::string FormatRFC3339(const Time& t) {
  using namespace std::chrono;
  auto local = t.utc + seconds(t.offsetSeconds);
  auto dayStart = floor<days>(local);
  year_month_day ymd{dayStart};
  hh_mm_ss<seconds> tod{local - dayStart};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (uint32_t ns = t.nanos; ns != 0) {
    // For example, nanos 500000000 prints as "500000000" and is trimmed to "5".
    std::string f = fmt::format("{:09d}", ns);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    int o = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
    // For example, an offset of -19800 gives o = 19800, which prints as "-05:30".
    out += fmt::format("{}{:02d}:{:02d}", t.offsetSeconds < 0 ? '-' : '+', o / 3600, (o / 60) % 60);
  }
  return out;
}

}  // namespace ds
