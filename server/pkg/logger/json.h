#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/platform/core/time.h"

// Pieces of the log line format, shared by the handlers and their tests.
namespace nvr::log::json {

// `s` as a JSON string: standard escapes, invalid UTF-8 as U+FFFD, no HTML
// escaping.
void AppendString(std::string& out, std::string_view s);

// RFC 3339 in local time: up to nine fraction digits with trailing zeros cut,
// and the local offset ("Z" when it is zero).
void AppendLocalTime(std::string& out, Time t);

// The same with an explicit offset in seconds east of UTC.
void AppendTime(std::string& out, Time t, int32_t offsetSeconds);

}  // namespace nvr::log::json
