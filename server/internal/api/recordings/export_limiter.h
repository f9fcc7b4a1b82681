#pragma once

// The pace of exports, so that one download cannot take the node's whole
// disk and network bandwidth.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "server/platform/core/clock.h"
#include "server/platform/core/context.h"

namespace nvr::api {

// A token bucket of bytes that starts full.
class byteRateLimiter {
 public:
  static constexpr int64_t kBurst = 262'144;

  byteRateLimiter(double bytesPerSecond, int64_t burst, Clock& clock = Clock::Real());

  // Waits until `n` more bytes may go; false when ctx ended first. The bytes
  // are booked before the wait, so concurrent callers queue up in turn.
  bool WaitN(const Context& ctx, int64_t n);

 private:
  const double rate_;  // bytes per second
  const int64_t burst_;
  Clock& clock_;
  std::mutex mu_;  // guards the two below
  double tokens_;  // may fall below 0: bytes booked ahead of the refill
  Clock::Steady last_;
};

// `mbps` x 1 MiB per second with a 256 KiB burst; null (unlimited) for 0 or less.
std::unique_ptr<byteRateLimiter> newExportLimiter(int64_t mbps, Clock& clock = Clock::Real());

}  // namespace nvr::api
