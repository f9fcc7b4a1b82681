#include "server/internal/capture/capture.h"

namespace nvr::capture {

Config Config::WithDefaults() const {
  Config c = *this;
  if (c.SegmentDuration < 1) c.SegmentDuration = 10;
  if (c.RTSPTimeout < 1) c.RTSPTimeout = 10;
  if (c.MaxConcurrentConnects < 1) c.MaxConcurrentConnects = 20;
  return c;
}

}  // namespace nvr::capture
