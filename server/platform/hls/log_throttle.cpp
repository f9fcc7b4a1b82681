#include "server/platform/hls/log_throttle.h"

#include <algorithm>

namespace nvr::hls {

bool LogThrottle::Admit(Steady now, uint64_t& dropped) {
  if (!started_) {
    started_ = true;
    refilled_ = now;
  }
  if (now > refilled_) {
    auto gained = uint64_t((now - refilled_) / kInterval);
    tokens_ = std::min(kBurst, tokens_ + gained);
    refilled_ += gained * kInterval;
  }
  if (tokens_ == 0) {
    ++dropped_;
    return false;
  }
  --tokens_;
  dropped = dropped_;
  dropped_ = 0;
  return true;
}

}  // namespace nvr::hls
