#pragma once

// How many results each anchor camera may turn into events: a bucket of
// kResultBurst results that refills at kResultsPerSecond. The anchors are the
// node's own cameras (CheckResult), and results that name none share one
// bucket: an analyzer's flood then costs the node a bounded number of rows
// per camera and no more for the node, whatever it sends.

#include <chrono>
#include <map>
#include <mutex>

#include "server/pkg/models/uuid.h"
#include "server/platform/core/clock.h"

namespace nvr::vision {

inline constexpr int kResultsPerSecond = 1;
inline constexpr int kResultBurst = 10;
// Cameras followed at once; beyond them, a camera not seen within its burst's
// refill is forgotten first, and a new one is refused while none is.
inline constexpr size_t kMaxRatedCameras = 4096;

class cameraRate {
 public:
  explicit cameraRate(Clock& clock = Clock::Real()) : clock_(clock) {}

  // Takes one result of the camera (the nil id, the bucket of results that
  // name none): false when its bucket is empty.
  bool Allow(const models::UUID& camera);

 private:
  // Each bucket is the instant at which it is full again; every result taken
  // moves it one interval later.
  Clock& clock_;
  std::mutex mu_;  // guards fullAt_
  std::map<models::UUID, Clock::Steady> fullAt_;
};

}  // namespace nvr::vision
