/*
 * Keeps samples pending until their durations are known, then hands them out as one run. Per
 * fragment, close the last sample with EndLastAt or CompleteLast, take Fragment, then Commit;
 * Commit sums the same durations to move baseTime_ on.
 */
#include "server/platform/fmp4/timeline.h"

#include <algorithm>
#include <limits>

namespace nvr::fmp4 {

namespace {
uint32_t clampDuration(int64_t d) {
  return uint32_t(std::clamp<int64_t>(d, 0, std::numeric_limits<uint32_t>::max()));
}
}  // namespace

int64_t SampleTimeline::Rising(int64_t dts) const {
  // After 3000 with a last step of 3000, another 3000 becomes 6000.
  if (hasPrev_ && dts <= prevDTS_) return prevDTS_ + (lastDelta_ > 0 ? lastDelta_ : 1);
  return dts;
}

void SampleTimeline::EndLastAt(int64_t dts) {
  if (pending_.empty() || pending_.back().hasDuration) return;
  int64_t step = dts - pending_.back().dts;
  // A backward step gives duration 0 and leaves lastDelta_ alone.
  pending_.back().sample.duration = clampDuration(step);
  pending_.back().hasDuration = true;
  if (step > 0) lastDelta_ = step;
}

void SampleTimeline::Add(int64_t dts, Sample sample, std::shared_ptr<const void> owner) {
  EndLastAt(dts);
  bytes_ += sample.Size();
  pending_.push_back({sample, dts, false, std::move(owner)});
  prevDTS_ = dts;
  hasPrev_ = true;
}

void SampleTimeline::CompleteLast(uint32_t fallback) {
  if (pending_.empty() || pending_.back().hasDuration) return;
  pending& last = pending_.back();
  // The sample before already has its duration, set when this one was added.
  if (pending_.size() >= 2) {
    last.sample.duration = pending_[pending_.size() - 2].sample.duration;
  } else {
    last.sample.duration = lastDelta_ > 0 ? clampDuration(lastDelta_) : fallback;
  }
  last.hasDuration = true;
}

TrackFragment SampleTimeline::Fragment(uint32_t trackID) const {
  TrackFragment tf{.track_id = trackID, .base_time = baseTime_};
  tf.samples.reserve(pending_.size());
  for (const pending& p : pending_) tf.samples.push_back(p.sample);
  return tf;
}

void SampleTimeline::Commit() {
  for (const pending& p : pending_) baseTime_ += p.sample.duration;
  DropPending();
}

void SampleTimeline::DropPending() {
  // Releases the owners too; prevDTS_, lastDelta_ and baseTime_ stay.
  pending_.clear();
  bytes_ = 0;
}

}  // namespace nvr::fmp4
