#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "server/internal/capture/capture.h"
#include "server/internal/capture/stall_watch.h"
#include "server/pkg/logger/logger.h"
#include "server/platform/core/context.h"
#include "server/platform/core/guard.h"

namespace nvr::capture {

// One connection attempt: follows the stream's parameter sets and hands every
// picture and audio frame to the sinks in order, one callback at a time.
class pipeline {
 public:
  // `onFirstFrame` runs once, on a task of its own, when the first picture
  // reaches the sinks. With `watch`, an attempt that goes `stall` without a
  // picture ends with an error.
  pipeline(std::vector<std::unique_ptr<Sink>> sinks, std::function<void()> onFirstFrame,
           log::Logger log, stallWatch* watch = nullptr, stallBounds stall = {});

  // Runs the source until it ends or a sink fails, then closes every sink.
  // The first sink error wins over the source's result.
  Status Run(const Context& ctx, Source& source);

 private:
  void onVideo(const FramePtr& frame);
  void onAudio(AudioFrame frame);
  // Records the first error and ends the attempt.
  void fail(Error err);
  bool failed() const;

  std::vector<std::unique_ptr<Sink>> sinks_;
  std::function<void()> onFirstFrame_;
  log::Logger log_;
  stallWatch* const watch_;
  const stallBounds stall_;
  Context attemptCtx_;

  std::mutex mu_;
  std::optional<Error> firstErr_;    // guarded by mu_
  std::atomic<bool> failed_{false};  // firstErr_ is set: checked once per frame without mu_

  // Lets one callback at a time into the sinks. The stream's state below is
  // read and changed only by those callbacks, so it shares the lock: a frame
  // takes one lock on its way to the sinks.
  std::mutex sinkMu_;
  const VideoCodecProfile* profile_ = nullptr;
  Bytes vps_, sps_, pps_;
  Bytes audioConfig_;
  bool audioRefused_ = false;  // audioConfig_ is not playable: the audio is left out
  bool firstFrameStarted_ = false;
  TaskGroup firstFrameTask_;
};

}  // namespace nvr::capture
