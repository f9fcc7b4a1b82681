/*
 * Runs one capture attempt: Run lets the source push video and audio into callbacks, which pass
 * them to the sinks one at a time under sinkMu_. Changed parameter sets and audio configs reach
 * the sinks before the frames that depend on them. The first error, from a sink or the stall
 * watch, is kept, stops further delivery and cancels the attempt.
 */
#include "server/internal/capture/pipeline.h"

#include <algorithm>

#include "server/platform/codec/aac.h"

namespace nvr::capture {

namespace {

// Audio that no player decodes would make every recorded file unreadable.
Status playableAudio(AudioCodec codec, ByteView config) {
  if (codec != AudioCodec::AAC) return Ok();
  auto asc = codec::ParsePlayableAudioSpecificConfig(config);
  if (!asc) return Fail(asc.error());
  return Ok();
}

}  // namespace

pipeline::pipeline(std::vector<std::unique_ptr<Sink>> sinks, std::function<void()> onFirstFrame,
                   log::Logger log, stallWatch* watch, stallBounds stall)
    : sinks_(std::move(sinks)),
      onFirstFrame_(std::move(onFirstFrame)),
      log_(std::move(log)),
      watch_(watch),
      stall_(stall) {}

Status pipeline::Run(const Context& ctx, Source& source) {
  // A context derived from the caller's lets fail() stop the source without cancelling anything
  // beyond this attempt.
  attemptCtx_ = ctx.WithCancel();
  if (watch_ != nullptr) watch_->Watch(stall_, [this](Error err) { fail(std::move(err)); });
  Status st = source.Run(
      attemptCtx_, [this](FramePtr f) { onVideo(f); },
      [this](AudioFrame a) { onAudio(std::move(a)); });
  if (watch_ != nullptr) watch_->Unwatch();
  for (auto& sink : sinks_) sink->Close(attemptCtx_);
  // The first-frame function writes the session's state; it must be done
  // before the caller records how the attempt ended.
  firstFrameTask_.Join();
  std::optional<Error> sinkErr;
  {
    std::lock_guard lock(mu_);
    sinkErr = firstErr_;
  }
  // Cancelled only after the sinks are closed, because mseSink::Close writes its pending fragment
  // only while the context is not done. After fail() the context is already cancelled and that
  // fragment is dropped.
  attemptCtx_.Cancel();
  // A recorded error wins over the source's status, which may merely reflect the cancellation it
  // caused.
  if (sinkErr) return Fail(*sinkErr);
  return st;
}

bool pipeline::failed() const { return failed_.load(std::memory_order_acquire); }

void pipeline::fail(Error err) {
  {
    std::lock_guard lock(mu_);
    if (!firstErr_) firstErr_ = std::move(err);
  }
  failed_.store(true, std::memory_order_release);
  attemptCtx_.Cancel();
}

// The frame was classified when its source made it: nothing here reads its units.
void pipeline::onVideo(const FramePtr& frame) {
  const VideoCodecProfile* profile = GetCodecProfile(frame->Codec);
  if (profile == nullptr) return;
  std::lock_guard sinkLock(sinkMu_);
  if (failed()) return;
  // Sets are compared only if the frame carries both SPS and PPS; otherwise the stored ones stay
  // in force.
  if (!frame->SPS.empty() && !frame->PPS.empty()) {
    auto same = [](ByteView a, const Bytes& b) { return std::ranges::equal(a, b); };
    bool differs = profile != profile_ || (!frame->VPS.empty() && !same(frame->VPS, vps_)) ||
                   !same(frame->SPS, sps_) || !same(frame->PPS, pps_);
    if (differs) {
      profile_ = profile;
      vps_.assign(frame->VPS.begin(), frame->VPS.end());
      sps_.assign(frame->SPS.begin(), frame->SPS.end());
      pps_.assign(frame->PPS.begin(), frame->PPS.end());
      VideoParams changed{profile_->Codec, profile_, vps_, sps_, pps_};
      for (auto& sink : sinks_) sink->OnVideoParams(changed);
    }
  }
  bool ready = profile_ != nullptr && profile_->ParamsReady(vps_, sps_, pps_);
  if (!ready || !frame->HasVideoSlice) return;
  if (watch_ != nullptr) watch_->Picture();
  if (!firstFrameStarted_) {
    firstFrameStarted_ = true;
    if (onFirstFrame_) firstFrameTask_.Go(log_, "capture onFirstFrame", onFirstFrame_);
  }
  for (auto& sink : sinks_) {
    if (Status st = sink->OnFrame(frame); !st) {
      fail(st.error());
      return;
    }
  }
}

void pipeline::onAudio(AudioFrame frame) {
  std::lock_guard sinkLock(sinkMu_);
  if (failed()) return;
  if (!frame.IsConfig || frame.Data.empty()) {
    if (audioRefused_) return;
    // One shared, immutable frame goes to all sinks, so a sink can keep it without copying the
    // payload.
    auto shared = std::make_shared<const AudioFrame>(std::move(frame));
    for (auto& sink : sinks_) {
      if (Status st = sink->OnAudioFrame(shared); !st) {
        fail(st.error());
        return;
      }
    }
    return;
  }
  // A repeated config is skipped even if it was refused, so the warning is not logged again for
  // each repeat.
  if (frame.Data.front() == audioConfig_) return;
  audioConfig_ = frame.Data.front();
  if (Status st = playableAudio(frame.Codec, audioConfig_); !st) {
    // Audio frames are now dropped until a different, playable config arrives, while video goes
    // on.
    audioRefused_ = true;
    log_.Warn("audio config not playable, recording video only", {{"err", st.error()}});
    return;
  }
  audioRefused_ = false;
  for (auto& sink : sinks_) sink->OnAudioConfig(frame.Codec, audioConfig_);
}

}  // namespace nvr::capture
