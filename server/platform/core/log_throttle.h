#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/platform/core/clock.h"

namespace nvr {

// Lets a burst of lines of each kind through, then one an interval, so that a
// line that a peer can cause at will writes a bounded amount however fast it
// comes; counts the lines it holds back so that the next one let through can
// tell how many. Kinds are a few fixed names. Safe from any thread.
class LogThrottle {
 public:
  struct Policy {
    int64_t burst = 1;
    std::chrono::nanoseconds interval{std::chrono::seconds(10)};
  };

  explicit LogThrottle(Policy policy, Clock& clock = Clock::Real())
      : policy_(policy), clock_(clock) {}

  // The number of lines of `kind` held back since the last one let through,
  // when this one is let through; nothing when it is held back (and counted).
  std::optional<int64_t> Admit(std::string_view kind = {});

 private:
  // A bucket of `burst` lines that refills one line an interval.
  struct bucket {
    int64_t tokens = 0;
    Clock::Steady refilled{};
    int64_t held = 0;
  };

  const Policy policy_;
  Clock& clock_;
  std::mutex mu_;  // guards buckets_
  std::map<std::string, bucket, std::less<>> buckets_;
};

}  // namespace nvr
