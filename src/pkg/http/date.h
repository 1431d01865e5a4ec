#pragma once
// HTTP dates: the IMF-fixdate that HTTP writes ("Sun, 06 Nov 1994 08:49:37
// GMT") and the three forms it must accept.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// Seconds since the epoch as an IMF-fixdate in GMT.
std::string formatHttpDate(int64_t unixSeconds);
// Writes the 29 bytes of the IMF-fixdate to out (no terminator).
void formatHttpDate(int64_t unixSeconds, char out[29]);

// Parses an IMF-fixdate, the obsolete RFC 850 form ("Sunday, 06-Nov-94
// 08:49:37 GMT") or the asctime form ("Sun Nov  6 08:49:37 1994"); nothing
// when the text is none of them.
std::optional<int64_t> parseHttpDate(std::string_view s);

// The current time as an IMF-fixdate, computed at most once a second per
// thread; the view stays valid until the thread's next call.
std::string_view currentHttpDate();

}  // namespace http
