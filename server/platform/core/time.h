#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/platform/core/error.h"

namespace nvr {

using Time = std::chrono::system_clock::time_point;

// The zero time ("unset"). It formats as 0001-01-01T00:00:00Z and that text
// parses back to it; year 1 itself cannot be represented in nanoseconds.
inline constexpr Time kZeroTime = Time::min();
inline bool IsZero(Time t) { return t == kZeroTime; }

// UTC, fractions trimmed of trailing zeros: 2024-05-01T12:00:05.25Z
std::string FormatRFC3339(Time t);
// Local time with its offset ("Z" when the offset is zero), for log lines.
std::string FormatRFC3339Local(Time t);

struct ParsedTime {
  Time instant;
  int32_t offsetSeconds = 0;  // the offset the text was written in
};
Result<ParsedTime> ParseRFC3339(std::string_view text);
// The instant only.
Result<Time> ParseTime(std::string_view text);

// IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
std::string FormatHTTPDate(Time t);
// IMF-fixdate, RFC 850 and asctime forms.
Result<Time> ParseHTTPDate(std::string_view text);

// Go's duration text: 0s, 42ns, 1.5µs, 250ms, 2.5s, 1m30s, 1h0m0s.
std::string FormatDuration(std::chrono::nanoseconds d);

// The %q form: double quotes with \" \\ \n \r \t and \xNN for other control bytes.
std::string Quote(std::string_view s);

int64_t UnixMillis(Time t);
Time FromUnixMillis(int64_t ms);

}  // namespace nvr
