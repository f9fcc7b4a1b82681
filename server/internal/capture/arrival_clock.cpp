#include "server/internal/capture/arrival_clock.h"

namespace nvr::capture {

namespace {

using std::chrono::nanoseconds;

// How fast the offset may rise: 1 ms a second, ten times a poor camera clock's drift.
constexpr int64_t kRisePerSecondDivisor = 1000;
// Longer than any batch of the reader: a unit that seems to have waited this
// much longer than the offset says resets it.
constexpr nanoseconds kResync = std::chrono::seconds(2);

}  // namespace

Time arrivalClock::At(int64_t pts90k, Time now) {
  auto media = std::chrono::duration_cast<nanoseconds>(
      std::chrono::duration<int64_t, std::ratio<1, 90000>>(pts90k));
  nanoseconds seen = now.time_since_epoch() - media;
  if (offset_ && now > lastNow_) *offset_ += (now - lastNow_) / kRisePerSecondDivisor;
  if (!offset_ || seen < *offset_ || seen - *offset_ > kResync) offset_ = seen;
  lastNow_ = now;
  // At most `now`, since the offset is at most what this unit shows; kept
  // from going back unless the wall clock itself was set back.
  Time at(std::chrono::duration_cast<Time::duration>(*offset_ + media));
  if (at < last_ && last_ <= now) at = last_;
  last_ = at;
  return at;
}

}  // namespace nvr::capture
