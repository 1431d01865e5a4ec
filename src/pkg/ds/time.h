#pragma once
// Points in time as the system's peers write them in JSON: RFC 3339 text with
// the zone as "Z" or "±hh:mm" and a fraction only when it is not zero. The
// zone offset read is kept, so a time prints back the way it came.
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ds {

struct Time {
  std::chrono::sys_time<std::chrono::nanoseconds> utc{};
  int offsetSeconds = 0;  // east of UTC

  bool operator==(const Time& o) const { return utc == o.utc && offsetSeconds == o.offsetSeconds; }
};

// "2026-12-16T06:23:13Z", "2026-12-16T06:23:13.5+01:00". Errors (kind
// Invalid) name the text.
base::Result<Time> ParseRFC3339(std::string_view text);
std::string FormatRFC3339(const Time& t);

}  // namespace ds
