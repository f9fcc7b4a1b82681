#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/internal/capture/capture.h"
#include "server/pkg/logger/logger.h"
#include "server/platform/core/channel.h"
#include "server/platform/core/clock.h"
#include "server/platform/core/context.h"

namespace nvr::capture {

// True for an http(s) URL whose path ends in ".m3u8" or ".m3u" (any case).
bool IsHLSURL(std::string_view url);

// A camera that publishes an HLS playlist. The client receives media a whole segment
// at a time, so frames are released at the pace of their timestamps.
class HLSSource final : public Source {
 public:
  // `url` carries the camera's credentials as user information.
  HLSSource(std::string url, log::Logger log, Clock& clock = Clock::Real());

  Status Run(const Context& ctx, FrameFunc onFrame, AudioFunc onAudio) override;

 private:
  std::string url_;
  log::Logger log_;
  Clock& clock_;
};

// Decides when media is due. The first video frame sets the base (its DTS, now); a
// later item is due at base time + (its time - base DTS), audio and video alike, so
// the two stay in step. A video frame whose DTS does not go forward, or jumps more
// than 10 s ahead (stream restarts, timestamp wraps, a playlist whose entries
// restart their timestamps), becomes the new base, due a frame after the frame
// before it: a stream that goes back is held to real time, never due at once. A
// frame that comes more than 10 s after it was due becomes the new base at once,
// so that a camera clock slower than ours does not leave the times ever further
// behind. Audio more than 10 s from the last video frame is due at once.
class HLSPacer {
 public:
  explicit HLSPacer(Clock& clock) : clock_(clock) {}
  Clock::Steady Due(int64_t time90k, bool video);

 private:
  Clock::Steady rebase(int64_t time90k, Clock::Steady at);

  Clock& clock_;
  bool started_ = false;
  int64_t baseTime90k_ = 0;
  Clock::Steady baseAt_{};
  int64_t lastVideo90k_ = 0;
  int64_t lastStep90k_ = 0;  // the last step forward between two video frames
  Clock::Steady lastDue_{};
};

// The two queues between the HLS client's callbacks and the pacer task, and the
// pacer task itself. Pushes wait for room (back-pressure on the download).
class HLSPaceLoop {
 public:
  static constexpr size_t kQueueSize = 120;

  HLSPaceLoop(Clock& clock, FrameFunc onFrame, AudioFunc onAudio);

  // `paced` false: delivered as soon as its turn comes, without touching the base
  // (parameter-set and audio-config announcements, which carry time 0).
  // False when ctx ended first.
  bool PushVideo(const Context& ctx, FramePtr frame, bool paced = true);
  bool PushAudio(const Context& ctx, AudioFrame frame, bool paced = true);

  // No more pushes: Run returns once it has delivered what is queued.
  void Finish();

  // Delivers until ctx ends (the item waiting for its due time then is dropped) or
  // until everything is delivered after Finish. onFrame and onAudio are called from
  // here only, one at a time. A video frame arrives, for the recording, when it was
  // due: a segment downloaded late is still timed as the stream goes.
  void Run(const Context& ctx);

 private:
  template <class T>
  struct Item {
    T frame;
    bool paced;
  };
  static constexpr int kWakeOnVideo = 1, kWakeOnAudio = 2;

  void wake(int kinds);
  bool drained() const;
  bool waitForArrival(const Context& ctx);
  // Waits for `due`, cut short by an arrival for a slot that holds nothing; false
  // when it was cut short or ctx ended.
  bool sleepUntil(const Context& ctx, Clock::Steady due, bool videoHeld, bool audioHeld);

  Clock& clock_;
  HLSPacer pacer_;
  FrameFunc onFrame_;
  AudioFunc onAudio_;
  Channel<Item<FramePtr>> video_{kQueueSize};
  Channel<Item<AudioFrame>> audio_{kQueueSize};
  // While the pacer waits, arrivals of the kinds in wakeOn_ cancel this, so a new
  // item with an earlier due time (or the first item after an empty spell) is not
  // held up.
  std::mutex waitMu_;
  std::optional<Context> waiting_;
  int wakeOn_ = 0;
};

}  // namespace nvr::capture
