/*
 * Fills unset capture settings in a copy, so the caller's Config keeps its own values; OnEvent
 * passes through unchanged.
 */
#include "server/internal/capture/capture.h"

namespace nvr::capture {

Config Config::WithDefaults() const {
  Config c = *this;
  if (c.SegmentDuration < std::chrono::seconds(1)) c.SegmentDuration = std::chrono::seconds(10);
  if (c.RTSPTimeout < std::chrono::seconds(1)) c.RTSPTimeout = std::chrono::seconds(10);
  if (c.MaxConcurrentConnects < 1) c.MaxConcurrentConnects = 20;
  return c;
}

}  // namespace nvr::capture
