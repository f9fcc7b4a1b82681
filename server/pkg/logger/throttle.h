#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/logger/logger.h"
#include "server/platform/core/clock.h"
#include "server/platform/core/log_throttle.h"

namespace nvr::log {

// The platform's LogThrottle writing to a logger, at one line of each
// message per window: a line a peer can cause at will (one per connection,
// request or frame) writes a bounded amount to the log and to error reporting
// alike. The line let through says how many of its kind were left out since
// the one before ("suppressed").
class Throttle {
 public:
  static constexpr std::chrono::seconds kWindow{10};

  explicit Throttle(std::chrono::nanoseconds window = kWindow, Clock& clock = Clock::Real())
      : lines_({.burst = 1, .interval = window}, clock) {}

  // The number of lines of `kind` left out since the last one let through,
  // when this one is let through; nothing when it is left out (and counted).
  std::optional<int64_t> Admit(std::string_view kind) { return lines_.Admit(kind); }

  // `msg`, its own kind, with "suppressed" after `attrs`, when let through.
  void Log(const Logger& log, Level level, std::string_view msg,
           std::initializer_list<Attr> attrs = {},
           std::source_location where = std::source_location::current()) {
    LogAttrs(log, level, msg, std::vector<Attr>(attrs), where);
  }
  // For attribute lists built at run time.
  void LogAttrs(const Logger& log, Level level, std::string_view msg, std::vector<Attr> attrs,
                std::source_location where = std::source_location::current());

 private:
  LogThrottle lines_;
};

}  // namespace nvr::log
