#include "server/internal/capture/arrival_clock.h"

#include <algorithm>

namespace nvr::capture {

namespace {

using std::chrono::nanoseconds;

// How fast the anchor may rise: 1 ms a second, ten times a poor camera clock's drift.
constexpr int64_t kRisePerSecondDivisor = 1000;
// A reader catching up reads media at least this much faster than real time:
// 1/100 more. A busy node reads its backlog back barely faster than the camera
// films, and a backlog taken for real time moves the anchor to its late units.
constexpr int64_t kCatchUpRateDivisor = 100;
// The stream's clock agrees with the pace while it places a unit within this
// share of the pace of where the pace does, its step within half the share of
// the pace.
constexpr int64_t kAgreementDivisor = 4;

}  // namespace

Time arrivalClock::At(int64_t pts90k, Time now) {
  if (!reads_.empty() && now < reads_.back().at) {
    if (reads_.back().at - now >= kSetBack) {
      followSetBack(now);
    } else {
      // Handed over after a unit that came later: it came by then.
      now = reads_.back().at;
    }
  }
  const mediaPlace media = byMedia(pts90k, now);
  const nanoseconds step = media.step;
  // A backlog is read faster than its media says, until its units are placed
  // after the read before.
  const bool backlog = media.backlog && pace() <= step + step / kAgreementDivisor;
  noteRead(now);
  const Time after = reads_.size() >= 2 ? reads_[reads_.size() - 2].at : now - kResync;
  Time at = media.at;
  if ((backlog || catchingUp_) && media.at < after) {
    catchingUp_ = true;
  } else {
    if (catchingUp_) {
      // The reads of a backlog tell nothing of the pace the stream comes at.
      reads_.erase(reads_.begin(), reads_.end() - 1);
      catchingUp_ = false;
    }
    if (last_) {
      const nanoseconds p = pace();
      const bool agrees = std::chrono::abs(media.at - (*last_ + p)) <= p / kAgreementDivisor &&
                          std::chrono::abs(step - p) <= p / (2 * kAgreementDivisor);
      // The units of a read came after the read before it.
      if (!agrees) at = std::clamp(*last_ + p, std::min(after, now), now);
    }
  }
  // Kept from going back unless the wall clock itself was set back.
  if (last_ && at < *last_ && *last_ <= now) at = *last_;
  last_ = at;
  return at;
}

arrivalClock::mediaPlace arrivalClock::byMedia(int64_t pts90k, Time now) {
  auto media = std::chrono::duration_cast<nanoseconds>(
      std::chrono::duration<int64_t, std::ratio<1, 90000>>(pts90k));
  nanoseconds seen = now.time_since_epoch() - media;
  nanoseconds step = media - lastMedia_;
  lastMedia_ = media;
  const nanoseconds lastStep = lastStep_;
  if (step > nanoseconds::zero() && step <= kResync) lastStep_ = step;
  // Not while behind: a backlog keeps the times it was filmed at.
  const nanoseconds batch = batchBound();
  if (offset_ && step > nanoseconds::zero() && seen - *offset_ <= batch) {
    *offset_ += step / kRisePerSecondDivisor;
  }
  bool backlog = false;
  if (!offset_ || seen <= *offset_) {
    offset_ = seen;
    behind_.reset();
  } else if (seen - *offset_ <= batch) {
    behind_.reset();
  } else if (step <= nanoseconds::zero() || step > kResync) {
    // Media time jumped while the unit came late: the camera's clock
    // restarted. When the unit came as soon as the one after the last would
    // have, the camera went on filming: it is that one.
    nanoseconds next = last_.value_or(Time{}).time_since_epoch() + lastStep - media;
    offset_ = next <= seen && seen - next <= kResync ? next : seen;
    behind_.reset();
  } else if (!behind_ || heldUp(now)) {
    // A hold-up while behind (the reader again, or the camera) grows the
    // backlog without telling how fast it is read: that is measured afresh.
    behind_ = behind{now, seen};
    backlog = true;
  } else if (now - behind_->since >= kCatchUpCheck &&
             behind_->seen - seen < (now - behind_->since) / kCatchUpRateDivisor) {
    // A backlog shrinks as it is read, over the hiccups of a busy reader;
    // units that stay as late as they were come at real time, and the anchor
    // no longer holds for them.
    offset_ = seen;
    behind_.reset();
  } else {
    backlog = true;
  }
  // At most `now`, since the anchor is at most what this unit shows.
  return {Time(std::chrono::duration_cast<Time::duration>(*offset_ + media)), backlog, step};
}

void arrivalClock::followSetBack(Time now) {
  // This read came a read's length after the last, by a clock that has since
  // gone back: what was placed goes back with it.
  const nanoseconds readLength =
      reads_.size() >= 2 ? reads_.back().at - reads_[reads_.size() - 2].at : nanoseconds::zero();
  const nanoseconds by = reads_.back().at + readLength - now;
  for (read& r : reads_) r.at -= by;
  if (last_) *last_ -= by;
}

bool arrivalClock::heldUp(Time now) const {
  return !reads_.empty() && now - reads_.back().at > batchBound();
}

nanoseconds arrivalClock::batchBound() const {
  // Kept over a pause, which starts the reads afresh.
  if (reads_.size() < 2) return batchBound_;
  const nanoseconds gap = (reads_.back().at - reads_.front().at) / int64_t(reads_.size() - 1);
  return std::clamp(kBatchReads * gap, nanoseconds(kMinBatchBound), nanoseconds(kResync));
}

void arrivalClock::noteRead(Time now) {
  // A pause in the stream: the reads before tell nothing of the pace from now on.
  if (!reads_.empty() && now - reads_.back().at > kResync) {
    batchBound_ = batchBound();
    reads_.clear();
  }
  if (reads_.empty() || now - reads_.back().at > kSameRead) {
    reads_.push_back({now, 0});
  } else {
    reads_.back().at = now;
  }
  ++reads_.back().units;
  while (reads_.size() > 3 && reads_[reads_.size() - 2].at - reads_[1].at >= kPaceWindow) {
    reads_.pop_front();
  }
}

nanoseconds arrivalClock::pace() const {
  // The units of the first read came before it, those of the last are not
  // all in yet.
  if (reads_.size() < 3) return kDefaultPace;
  int64_t units = 0;
  for (size_t i = 1; i + 1 < reads_.size(); ++i) units += reads_[i].units;
  return (reads_[reads_.size() - 2].at - reads_.front().at) / units;
}

}  // namespace nvr::capture
