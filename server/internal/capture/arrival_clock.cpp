#include "server/internal/capture/arrival_clock.h"

namespace nvr::capture {

namespace {

using std::chrono::nanoseconds;

// How fast the anchor may rise: 1 ms a second, ten times a poor camera clock's drift.
constexpr int64_t kRisePerSecondDivisor = 1000;
// A reader catching up reads media at least this much faster than real time:
// 1/10, a tenth more.
constexpr int64_t kCatchUpRateDivisor = 10;

}  // namespace

Time arrivalClock::At(int64_t pts90k, Time now) {
  auto media = std::chrono::duration_cast<nanoseconds>(
      std::chrono::duration<int64_t, std::ratio<1, 90000>>(pts90k));
  nanoseconds seen = now.time_since_epoch() - media;
  nanoseconds step = media - lastMedia_;
  lastMedia_ = media;
  const nanoseconds lastStep = lastStep_;
  if (step > nanoseconds::zero() && step <= kResync) lastStep_ = step;
  if (offset_ && step > nanoseconds::zero()) *offset_ += step / kRisePerSecondDivisor;
  if (!offset_ || seen <= *offset_) {
    offset_ = seen;
    behind_.reset();
  } else if (seen - *offset_ <= kResync) {
    behind_.reset();
  } else if (step <= nanoseconds::zero() || step > kResync) {
    // Media time jumped while the unit came late: the camera's clock
    // restarted. When the unit came as soon as the one after the last would
    // have, the camera went on filming: it is that one.
    nanoseconds next = last_.time_since_epoch() + lastStep - media;
    offset_ = next <= seen && seen - next <= kResync ? next : seen;
    behind_.reset();
  } else if (!behind_) {
    behind_ = behind{now, seen};
  } else if (now - behind_->since >= kCatchUpCheck) {
    // A backlog shrinks as it is read; units that stay as late as they were
    // come at real time, and the anchor no longer holds for them.
    if (behind_->seen - seen < (now - behind_->since) / kCatchUpRateDivisor) {
      offset_ = seen;
      behind_.reset();
    } else {
      behind_ = behind{now, seen};
    }
  }
  // At most `now`, since the anchor is at most what this unit shows; kept
  // from going back unless the wall clock itself was set back.
  Time at(std::chrono::duration_cast<Time::duration>(*offset_ + media));
  if (at < last_ && last_ <= now) at = last_;
  last_ = at;
  return at;
}

}  // namespace nvr::capture
