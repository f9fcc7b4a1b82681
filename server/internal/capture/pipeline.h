#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "server/internal/capture/capture.h"
#include "server/pkg/logger/logger.h"
#include "server/platform/core/context.h"
#include "server/platform/core/guard.h"

namespace nvr::capture {

// One connection attempt: follows the stream's parameter sets and hands every
// picture and audio frame to the sinks in order, one callback at a time.
class pipeline {
 public:
  // `onFirstFrame` runs once, on a task of its own, when the first picture
  // reaches the sinks.
  pipeline(std::vector<std::unique_ptr<Sink>> sinks, std::function<void()> onFirstFrame,
           log::Logger log);

  // Runs the source until it ends or a sink fails, then closes every sink.
  // The first sink error wins over the source's result.
  Status Run(const Context& ctx, Source& source);

 private:
  void onVideo(const FramePtr& frame);
  void onAudio(AudioFrame frame);
  // Under sinkMu_: records the first error and ends the attempt.
  void fail(Error err);
  bool failed();

  std::vector<std::unique_ptr<Sink>> sinks_;
  std::function<void()> onFirstFrame_;
  log::Logger log_;
  Context attemptCtx_;

  std::mutex mu_;  // the state lock: never held while a sink runs
  std::optional<Error> firstErr_;
  const VideoCodecProfile* profile_ = nullptr;
  Bytes vps_, sps_, pps_;
  Bytes audioConfig_;
  bool firstFrameStarted_ = false;

  std::mutex sinkMu_;  // lets one callback at a time into the sinks
  TaskGroup firstFrameTask_;
};

}  // namespace nvr::capture
