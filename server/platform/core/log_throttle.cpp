#include "server/platform/core/log_throttle.h"

#include <algorithm>
#include <utility>

namespace nvr {

std::optional<int64_t> LogThrottle::Admit(std::string_view kind) {
  const Clock::Steady now = clock_.SteadyNow();
  std::lock_guard lock(mu_);
  auto it = buckets_.find(kind);
  if (it == buckets_.end()) {
    it = buckets_.emplace(std::string(kind), bucket{policy_.burst, now, 0}).first;
  }
  bucket& b = it->second;
  if (now > b.refilled) {
    const int64_t gained = (now - b.refilled) / policy_.interval;
    b.tokens = std::min(policy_.burst, b.tokens + gained);
    b.refilled += gained * policy_.interval;
  }
  if (b.tokens == 0) {
    ++b.held;
    return std::nullopt;
  }
  --b.tokens;
  return std::exchange(b.held, 0);
}

}  // namespace nvr
