#pragma once
// Points in time as the system's peers write them in JSON: RFC 3339 text with
// the zone as "Z" or "±hh:mm" and a fraction only when it is not zero. The
// zone offset read is kept, so a time prints back the way it came.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ds {

// Whole seconds and nanoseconds apart, so that years far from 1970 (a
// certificate valid until 2999) do not overflow.
struct Time {
  std::chrono::sys_seconds utc{};  // the instant, whole seconds (UTC)
  uint32_t nanos = 0;              // fraction of the second, 0..999999999
  int offsetSeconds = 0;           // zone offset east of UTC, as written

  bool operator==(const Time& o) const = default;
  // True when this instant lies before the current time.
  bool before(std::chrono::system_clock::time_point now) const {
    auto s = std::chrono::floor<std::chrono::seconds>(now);
    if (utc != s) return utc < s;
    return nanos < static_cast<uint32_t>((now - s) / std::chrono::nanoseconds(1));
  }
};

// "2026-12-16T06:23:13Z", "2026-12-16T06:23:13.5+01:00". Errors (kind
// Invalid) name the text.
base::Result<Time> ParseRFC3339(std::string_view text);
std::string FormatRFC3339(const Time& t);

}  // namespace ds
