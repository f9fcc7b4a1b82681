#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "server/platform/core/time.h"

namespace nvr::capture {

// When the units of a stream reached the machine, read back through a reader
// that takes them in batches: a unit handled now may have waited in the socket
// for most of a batch. The stream's own clock says how far apart its units
// are, so the unit handled last in a batch, which waited least, pins the
// offset from media time to the wall clock: the least offset seen. That
// offset may rise by a little every second, so that a camera clock running
// slow against ours is followed, and is taken afresh when a unit seems to
// have waited far longer than any batch lasts (a camera whose clock jumped
// back, a network that stalled).
class arrivalClock {
 public:
  // The arrival time of the unit at media time `pts90k` (90 kHz) that is
  // handled at `now`: never after `now`, never before an earlier answer.
  Time At(int64_t pts90k, Time now);

 private:
  std::optional<std::chrono::nanoseconds> offset_;  // wall clock minus media time
  Time lastNow_{}, last_{};
};

}  // namespace nvr::capture
