#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "server/platform/core/time.h"

namespace nvr::capture {

// When the units of a stream reached the machine, on the wall clock, read
// through a reader that takes them in batches: a unit handled now may have
// waited in the socket for most of a batch.
//
// The reader's own reads say how fast units come: the units of a read came
// after the read before it, so the wall time between reads over the units
// they brought is the stream's pace by arrival. Units are placed a pace apart
// between their reads, whatever their timestamps say; a wall clock set back
// takes what was placed back with it.
//
// The stream's clock places a unit more finely (a unit that waited on the
// network keeps the time it was filmed) only where it agrees with that pace,
// its step within an eighth of the pace and the unit within a quarter of it
// of where the pace places it: timestamps that repeat, go back, jitter, or run
// faster or slower than the units come place nothing. The unit that waited
// least pins the offset from media time to the wall clock (the least offset
// seen); the anchor rises by at most 1 ms per second of media, so that a
// camera clock running slow against ours is followed, and falls at once when a
// unit comes earlier than it says.
//
// A unit that seems to have waited longer than the reader's batches last (two
// of its gaps between reads) is either the head of a backlog (the process, the
// network or the camera was held up while the camera went on filming: its
// units follow the ones before in media time and come faster than real time
// until the reader has caught up) or a sign that media time and the wall clock
// no longer agree (a camera that restarted its timestamps, or one that resumed
// after a pause as if none had been). A backlog keeps the anchor, so its units
// keep the times they were filmed at until they are placed after the read
// before; otherwise the anchor is taken afresh. Whether a backlog shrinks is
// told from its start, over the hiccups of a busy reader; a hold-up while
// behind starts it afresh.
class arrivalClock {
 public:
  // Longer than any batch of the reader: the most a unit waits in one, and a
  // read this long after the one before follows a pause in the stream.
  static constexpr std::chrono::seconds kResync{2};
  // A batch lasts at most this many gaps between reads, and never less than
  // kMinBatchBound: a unit that waited longer than that was held up.
  static constexpr int64_t kBatchReads = 2;
  static constexpr std::chrono::milliseconds kMinBatchBound{250};
  // How long units may stay behind without the reader catching up before the
  // anchor moves to them.
  static constexpr std::chrono::seconds kCatchUpCheck{2};
  // Over how much of the wall clock the reads measure the pace.
  static constexpr std::chrono::seconds kPaceWindow{4};
  // The pace until the reads have measured one: 25 units a second.
  static constexpr std::chrono::milliseconds kDefaultPace{40};
  // A unit handled this much before the one before it tells of a wall clock
  // set back.
  static constexpr std::chrono::seconds kSetBack{1};
  // Units handled within this of each other came in one read.
  static constexpr std::chrono::milliseconds kSameRead{1};

  // The time of the unit at media time `pts90k` (90 kHz) handled at `now`:
  // never after `now` (or after the unit before, when it was handled later),
  // never before an earlier answer unless the wall clock itself was set back.
  Time At(int64_t pts90k, Time now);

 private:
  struct behind {
    Time since;
    std::chrono::nanoseconds seen;
  };
  struct read {
    Time at;  // when its last unit was handled
    int64_t units = 0;
  };
  struct mediaPlace {
    Time at;
    bool backlog = false;             // behind the anchor, its media going on
    std::chrono::nanoseconds step{};  // of media time since the unit before
  };

  // Where the stream's clock places the unit, from the anchor.
  mediaPlace byMedia(int64_t pts90k, Time now);
  // The wall clock was set back before the read at `now`.
  void followSetBack(Time now);
  // No unit for longer than a batch lasts before `now`: the reader or the
  // stream was held up.
  bool heldUp(Time now) const;
  // The longest a unit waits in an ordinary batch of the reader, from the gaps
  // between the window's reads, within kMinBatchBound and kResync.
  std::chrono::nanoseconds batchBound() const;
  // Counts the unit into the reads.
  void noteRead(Time now);
  // The wall time between the reads over the units they brought.
  std::chrono::nanoseconds pace() const;

  std::optional<std::chrono::nanoseconds> offset_;  // wall clock minus media time
  std::chrono::nanoseconds lastMedia_{};
  std::chrono::nanoseconds lastStep_{};  // the last step forward of media time, a frame
  std::optional<behind> behind_;         // since when units have come late, and how late then
  std::deque<read> reads_;               // within the pace window; the last one is still going on
  bool catchingUp_ = false;              // reading a backlog
  std::chrono::nanoseconds batchBound_ = kResync;  // as the reads before the last pause told it
  std::optional<Time> last_;
};

}  // namespace nvr::capture
