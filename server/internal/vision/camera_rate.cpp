/*
 * Limits results per camera by keeping one time for each, which every allowed call moves kInterval
 * further ahead.
 */
#include "server/internal/vision/camera_rate.h"

#include <algorithm>

namespace nvr::vision {

namespace {
constexpr std::chrono::nanoseconds kInterval =
    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(1)) /
    kResultsPerSecond;
}  // namespace

bool cameraRate::Allow(const models::UUID& camera) {
  std::lock_guard lock(mu_);
  Clock::Steady now = clock_.SteadyNow();
  auto it = fullAt_.find(camera);
  if (it == fullAt_.end()) {
    if (fullAt_.size() >= kMaxRatedCameras) {
      // Times already past carry no debt, so forgetting them changes no later answer.
      std::erase_if(fullAt_, [now](const auto& b) { return b.second <= now; });
      if (fullAt_.size() >= kMaxRatedCameras) return false;
    }
    it = fullAt_.emplace(camera, now).first;
  }
  Clock::Steady& fullAt = it->second;
  fullAt = std::max(fullAt, now);
  // With a burst of 3, three calls at one instant pass and the fourth, 3 intervals ahead against a
  // limit of 2, is refused without adding debt.
  if (fullAt - now > (kResultBurst - 1) * kInterval) return false;
  fullAt += kInterval;
  return true;
}

}  // namespace nvr::vision
