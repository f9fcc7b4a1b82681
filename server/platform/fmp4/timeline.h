#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "server/platform/fmp4/fmp4.h"

namespace nvr::fmp4 {

// One track's pending samples on a decode timeline that only rises, as the
// segment writer and the live fragmenter both keep it (times in track ticks):
// a sample's duration is the step to the next sample's decode time, the last
// sample of a fragment borrows one, and the decode time of the next fragment
// runs on by the durations written.
class SampleTimeline {
 public:
  // `dts` kept rising: one not above the previous sample's becomes the
  // previous plus the last positive step, or plus 1.
  int64_t Rising(int64_t dts) const;
  // Appends a sample at `dts` (as Rising gives it). The pending sample before
  // it takes the step as its duration, and a positive step is remembered.
  // `owner` keeps the bytes the sample borrows alive until it is written.
  void Add(int64_t dts, Sample sample, std::shared_ptr<const void> owner);
  // The last pending sample, when it has no duration yet, lasts until `dts`
  // (as Rising gives it); a positive step is remembered. Add does this too:
  // call it first to cut a fragment before the sample at `dts` is added.
  void EndLastAt(int64_t dts);
  // Gives the last pending sample a duration when it has none yet: that of
  // the sample before it, else the last positive step, else `fallback`.
  void CompleteLast(uint32_t fallback);
  // The pending samples as one run at the running decode time.
  TrackFragment Fragment(uint32_t trackID) const;
  // After the run was written: the decode time runs on by its durations and
  // nothing is pending.
  void Commit();
  // Nothing pending; the timing stays.
  void DropPending();
  // Forgets everything: nothing pending, no previous sample, time 0.
  void Reset() { *this = SampleTimeline{}; }

  bool Empty() const { return pending_.empty(); }
  size_t Pending() const { return pending_.size(); }
  size_t PendingBytes() const { return bytes_; }
  // Decode time of the first pending sample and of the last sample added.
  int64_t FirstDTS() const { return pending_.front().dts; }
  int64_t PrevDTS() const { return prevDTS_; }
  bool HasPrev() const { return hasPrev_; }
  uint64_t BaseTime() const { return baseTime_; }
  void SetBaseTime(uint64_t t) { baseTime_ = t; }

 private:
  struct pending {
    Sample sample;
    int64_t dts = 0;
    bool hasDuration = false;
    std::shared_ptr<const void> owner;
  };
  std::vector<pending> pending_;
  size_t bytes_ = 0;
  int64_t prevDTS_ = 0;
  bool hasPrev_ = false;
  int64_t lastDelta_ = 0;
  uint64_t baseTime_ = 0;
};

}  // namespace nvr::fmp4
