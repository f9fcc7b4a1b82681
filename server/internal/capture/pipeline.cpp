#include "server/internal/capture/pipeline.h"

namespace nvr::capture {

pipeline::pipeline(std::vector<std::unique_ptr<Sink>> sinks, std::function<void()> onFirstFrame,
                   log::Logger log)
    : sinks_(std::move(sinks)), onFirstFrame_(std::move(onFirstFrame)), log_(std::move(log)) {}

Status pipeline::Run(const Context& ctx, Source& source) {
  attemptCtx_ = ctx.WithCancel();
  Status st = source.Run(
      attemptCtx_, [this](Frame f) { onVideo(f); }, [this](AudioFrame a) { onAudio(a); });
  for (auto& sink : sinks_) sink->Close(attemptCtx_);
  // The first-frame function writes the session's state; it must be done
  // before the caller records how the attempt ended.
  firstFrameTask_.Join();
  std::optional<Error> sinkErr;
  {
    std::lock_guard lock(mu_);
    sinkErr = firstErr_;
  }
  attemptCtx_.Cancel();
  if (sinkErr) return Fail(*sinkErr);
  return st;
}

bool pipeline::failed() {
  std::lock_guard lock(mu_);
  return firstErr_.has_value();
}

void pipeline::fail(Error err) {
  {
    std::lock_guard lock(mu_);
    if (!firstErr_) firstErr_ = std::move(err);
  }
  attemptCtx_.Cancel();
}

void pipeline::onVideo(const Frame& frame) {
  std::optional<VideoParams> changed;
  bool ready = false, slice = false, startFirstFrame = false;
  const VideoCodecProfile* profile = nullptr;
  {
    std::lock_guard lock(mu_);
    if (firstErr_) return;
    profile = GetCodecProfile(frame.Codec);
    if (profile == nullptr) return;
    slice = profile->HasVideoSlice(frame.AU);
    ParamSets ps = profile->ExtractParams(frame.AU);
    if (!ps.SPS.empty() && !ps.PPS.empty()) {
      bool differs = profile != profile_ || (!ps.VPS.empty() && ps.VPS != vps_) || ps.SPS != sps_ ||
                     ps.PPS != pps_;
      if (differs) {
        profile_ = profile;
        vps_ = std::move(ps.VPS);
        sps_ = std::move(ps.SPS);
        pps_ = std::move(ps.PPS);
        changed = VideoParams{profile_->Codec, profile_, vps_, sps_, pps_};
      }
    }
    ready = profile_ != nullptr && profile_->ParamsReady(vps_, sps_, pps_);
    if (ready && slice && !firstFrameStarted_) startFirstFrame = firstFrameStarted_ = true;
  }

  std::lock_guard sinkLock(sinkMu_);
  if (failed()) return;
  if (changed) {
    for (auto& sink : sinks_) sink->OnVideoParams(*changed);
  }
  if (!ready || !slice) return;
  if (startFirstFrame && onFirstFrame_) {
    firstFrameTask_.Go(log_, "capture onFirstFrame", onFirstFrame_);
  }
  bool keyframe = profile->IsKeyframe(frame.AU);
  for (auto& sink : sinks_) {
    if (Status st = sink->OnFrame(frame, keyframe); !st) {
      fail(st.error());
      return;
    }
  }
}

void pipeline::onAudio(const AudioFrame& frame) {
  bool isConfig = frame.IsConfig && !frame.Data.empty();
  bool configChanged = false;
  {
    std::lock_guard lock(mu_);
    if (firstErr_) return;
    if (isConfig && frame.Data.front() != audioConfig_) {
      audioConfig_ = frame.Data.front();
      configChanged = true;
    }
  }

  std::lock_guard sinkLock(sinkMu_);
  if (failed()) return;
  if (!isConfig) {
    for (auto& sink : sinks_) {
      if (Status st = sink->OnAudioFrame(frame); !st) {
        fail(st.error());
        return;
      }
    }
    return;
  }
  if (!configChanged) return;
  for (auto& sink : sinks_) sink->OnAudioConfig(frame.Codec, frame.Data.front());
}

}  // namespace nvr::capture
