#pragma once
// Durations as the whole system writes and reads them: "1m0s", "168h0m0s",
// "1.5s", "300ms", "0s" (see FormatDuration / ParseDuration).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

// The compact form: hours, minutes and seconds with a fraction ("1h0m0.5s");
// below one second in ms, µs or ns ("1.25ms", "1.5µs", "750ns"); "0s" for zero.
std::string FormatDuration(Duration d);

// Parses an optional sign and one or more <number><unit> groups (units ns, us,
// µs, μs, ms, s, m, h; fractions allowed); the single text "0" needs no unit.
// Errors (kind Invalid): empty text, missing or unknown unit, overflow.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace base
