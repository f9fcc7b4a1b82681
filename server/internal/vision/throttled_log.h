#pragma once

// Log lines that a peer can repeat at will (an analyzer's status, its refused
// results) go out at most once per window for each message; the next line
// that goes out says how many were left out ("suppressed").

#include <chrono>
#include <initializer_list>
#include <map>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "server/pkg/logger/logger.h"
#include "server/platform/core/clock.h"

namespace nvr::vision {

inline constexpr std::chrono::seconds kLogWindow{10};
// How much of a text the peer chose (a job id, an error) goes into a line.
inline constexpr size_t kMaxPeerText = 256;

// The text cut to kMaxPeerText bytes, never inside a UTF-8 sequence.
std::string clipped(std::string_view text);

class throttledLog {
 public:
  explicit throttledLog(log::Logger log, Clock& clock = Clock::Real());

  void Log(log::Level level, std::string_view msg, std::initializer_list<log::Attr> attrs,
           std::source_location where = std::source_location::current());

 private:
  struct trace {
    Clock::Steady last{};
    int64_t suppressed = 0;
  };
  const log::Logger log_;
  Clock& clock_;
  std::mutex mu_;  // guards traces_
  std::map<std::string, trace, std::less<>> traces_;
};

}  // namespace nvr::vision
