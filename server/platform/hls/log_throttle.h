#pragma once

#include <chrono>
#include <cstdint>

namespace nvr::hls {

// Lets a burst of lines through, then one line per interval, and counts the
// lines it holds back so that the next one let through can tell how many.
// Not for use from two threads at once.
class LogThrottle {
 public:
  using Steady = std::chrono::steady_clock::time_point;
  static constexpr uint64_t kBurst = 10;
  static constexpr std::chrono::seconds kInterval{10};

  // Whether a line at `now` goes out; when it does, `dropped` is the number
  // held back since the last line that went out.
  bool Admit(Steady now, uint64_t& dropped);

 private:
  bool started_ = false;
  uint64_t tokens_ = kBurst;
  Steady refilled_{};
  uint64_t dropped_ = 0;
};

}  // namespace nvr::hls
