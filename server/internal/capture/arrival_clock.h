#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "server/platform/core/time.h"

namespace nvr::capture {

// When the units of a stream were filmed, on the wall clock, read through a
// reader that takes them in batches: a unit handled now may have waited in the
// socket for most of a batch. The stream's own clock says how far apart its
// units are, so the unit that waited least pins the offset from media time to
// the wall clock (the least offset seen), and every unit is placed by its media
// time from that anchor. The anchor rises by at most 1 ms per second of media,
// so that a camera clock running slow against ours is followed, and falls at
// once when a unit comes earlier than it says (a fast camera clock, a wall
// clock set back).
//
// A unit that seems to have waited far longer than any batch lasts is either
// the head of a backlog (the process or the network stalled while the camera
// went on filming: its units follow the ones before in media time and come
// faster than real time until the reader has caught up) or a sign that media
// time and the wall clock no longer agree (a camera that restarted its
// timestamps, or one that resumed after a pause as if none had been). A backlog
// keeps the anchor, so its units keep the times they were filmed at; otherwise
// the anchor is taken afresh.
class arrivalClock {
 public:
  // Longer than any batch of the reader: a unit that seems to have waited this
  // much longer than the anchor says is behind.
  static constexpr std::chrono::seconds kResync{2};
  // How long units may stay behind without the reader catching up before the
  // anchor moves to them.
  static constexpr std::chrono::seconds kCatchUpCheck{2};

  // The time of the unit at media time `pts90k` (90 kHz) handled at `now`:
  // never after `now`, never before an earlier answer unless the wall clock
  // itself was set back.
  Time At(int64_t pts90k, Time now);

 private:
  struct behind {
    Time since;
    std::chrono::nanoseconds seen;
  };

  std::optional<std::chrono::nanoseconds> offset_;  // wall clock minus media time
  std::chrono::nanoseconds lastMedia_{};
  std::chrono::nanoseconds lastStep_{};  // the last step forward of media time, a frame
  std::optional<behind> behind_;  // since when units have come late, and how late then
  Time last_{};
};

}  // namespace nvr::capture
