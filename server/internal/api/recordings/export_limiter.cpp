/*
 * Paces exports with a token bucket that refills on demand: a call to WaitN first adds what the
 * time since the last call has earned, up to the burst, then takes its own bytes and sleeps off
 * any debt after releasing the lock.
 */
#include "server/internal/api/recordings/export_limiter.h"

#include <algorithm>

namespace nvr::api {

byteRateLimiter::byteRateLimiter(double bytesPerSecond, int64_t burst, Clock& clock)
    : rate_(bytesPerSecond),
      burst_(burst),
      clock_(clock),
      tokens_(static_cast<double>(burst)),
      last_(clock.SteadyNow()) {}

bool byteRateLimiter::WaitN(const Context& ctx, int64_t n) {
  std::chrono::nanoseconds wait{0};
  {
    std::lock_guard lock(mu_);
    Clock::Steady now = clock_.SteadyNow();
    double refill = std::chrono::duration<double>(now - last_).count() * rate_;
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + refill);
    last_ = now;
    tokens_ -= static_cast<double>(n);
    // The debt divided by the rate is the wait: 1 MiB owed at 2 MiB/s gives half a second.
    if (tokens_ < 0) wait = std::chrono::nanoseconds(static_cast<int64_t>(-tokens_ / rate_ * 1e9));
  }
  if (wait.count() > 0) return clock_.Sleep(ctx, wait);
  return !ctx.Done();
}

std::unique_ptr<byteRateLimiter> newExportLimiter(int64_t mbps, Clock& clock) {
  if (mbps <= 0) return nullptr;
  return std::make_unique<byteRateLimiter>(static_cast<double>(mbps) * 1'048'576.0,
                                           byteRateLimiter::kBurst, clock);
}

}  // namespace nvr::api
