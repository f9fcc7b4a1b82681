#pragma once

// Log lines that a peer can repeat at will (an analyzer's status, its refused
// results) go out at most once per window for each message; the next line
// that goes out says how many were left out ("suppressed").

#include <chrono>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "server/pkg/logger/logger.h"
#include "server/pkg/logger/throttle.h"
#include "server/platform/core/clock.h"

namespace nvr::vision {

inline constexpr std::chrono::seconds kLogWindow{10};
// How much of a text the peer chose (a job id, an error) goes into a line.
inline constexpr size_t kMaxPeerText = 256;

// The text cut to kMaxPeerText bytes, never inside a UTF-8 sequence.
std::string clipped(std::string_view text);

// The node's log throttle bound to the vision log.
class throttledLog {
 public:
  explicit throttledLog(log::Logger log, Clock& clock = Clock::Real())
      : log_(std::move(log)), throttle_(kLogWindow, clock) {}

  void Log(log::Level level, std::string_view msg, std::initializer_list<log::Attr> attrs,
           std::source_location where = std::source_location::current()) {
    throttle_.Log(log_, level, msg, attrs, where);
  }

 private:
  const log::Logger log_;
  log::Throttle throttle_;  // by message
};

}  // namespace nvr::vision
