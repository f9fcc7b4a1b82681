#include "server/internal/capture/mse_fragmenter.h"

#include <algorithm>
#include <limits>

#include "server/internal/capture/mp4_writer.h"
#include "server/platform/codec/rescale.h"
#include "server/platform/fmp4/params.h"

namespace nvr::capture {

namespace {

constexpr uint32_t kVideoTrack = 1, kAudioTrack = 2;
constexpr uint32_t kVideoTimescale = 90000;
// Bounds of the pending video of a viewer's stream, whatever the keyframe interval:
// a camera that sends keyframes rarely, or stops, is cut without one.
constexpr int64_t kMaxFragmentSpan90k = 2 * 90000;
constexpr size_t kMaxFragmentBytes = 8 << 20;

}  // namespace

mseSink::mseSink(MSEHub& hub, log::Logger log, int64_t minFlushDTS)
    : hub_(hub), log_(std::move(log)), minFlushDTS_(minFlushDTS) {}

void mseSink::OnVideoParams(const VideoParams& params) {
  if (params.Codec == params_.Codec && params.SPS == params_.SPS && params.PPS == params_.PPS &&
      params.VPS == params_.VPS && params.Profile == params_.Profile) {
    return;
  }
  params_ = params;
  rebuildInit();
}

void mseSink::OnAudioConfig(AudioCodec codec, std::span<const uint8_t> config) {
  if (codec != AudioCodec::AAC) return;
  if (std::ranges::equal(config, audioASC_)) return;
  auto parsed = fmp4::ParseAudioSpecificConfig(config);
  if (!parsed || parsed->sample_rate == 0) return;
  audioASC_.assign(config.begin(), config.end());
  audioSampleRate_ = parsed->sample_rate;
  if (params_.Ready()) rebuildInit();
}

std::string mseSink::codecsText() const {
  std::string text = params_.CodecString();
  if (audioSampleRate_ > 0 && !audioASC_.empty()) {
    auto parsed = fmp4::ParseAudioSpecificConfig(audioASC_);
    text += ",mp4a.40." + std::to_string(parsed ? parsed->object_type : 2);
  }
  return text;
}

void mseSink::resetTimeline() {
  needKeyframe_ = true;
  fragmentStartDTS_.reset();
  firstFragment_ = true;
  video_.Reset();
  audio_.Reset();
}

void mseSink::rebuildInit() {
  if (params_.Profile == nullptr || !params_.Ready()) return;
  fmp4::Init init;
  auto video = videoTrackOf(params_);
  if (!video) {
    log_.Error("mse: marshal init", {{"err", video.error()}});
    return;
  }
  init.tracks.push_back(std::move(*video));
  if (audioSampleRate_ > 0) {
    init.tracks.push_back(fmp4::Track{
        .id = kAudioTrack, .timescale = audioSampleRate_, .codec = fmp4::Aac{audioASC_}});
  }
  fmp4::Bytes out;
  if (Status st = fmp4::WriteInit(init, out); !st) {
    log_.Error("mse: marshal init", {{"err", st.error()}});
    return;
  }
  seqNum_ = 0;
  resetTimeline();
  hub_.SetInit(std::make_shared<const fmp4::Bytes>(std::move(out)), codecsText());
}

Status mseSink::OnFrame(const FramePtr& frame) {
  if (params_.Profile == nullptr || !frame->HasVideoSlice || !params_.Ready()) return Ok();
  if (!hub_.HasSubscribers()) {
    resetTimeline();
    return Ok();
  }
  const bool keyframe = frame->Keyframe;
  if (needKeyframe_) {
    if (!keyframe) return Ok();
    needKeyframe_ = false;
    startDTS90k_ = frame->DTS;
  }
  // Durations first, so the last sample of a fragment cut here gets its true length.
  int64_t dts = video_.Rising(frame->DTS);
  video_.EndLastAt(dts);
  if (!video_.Empty() && fragmentStartDTS_) {
    int64_t span = dts - *fragmentStartDTS_;
    if ((keyframe && span >= minFlushDTS_) || span >= kMaxFragmentSpan90k ||
        video_.PendingBytes() >= kMaxFragmentBytes) {
      flush();
      fragmentStartDTS_ = dts;
    }
  }
  if (frame->Samples.empty()) return Ok();
  int64_t offset = std::clamp<int64_t>(frame->PTS - dts, std::numeric_limits<int32_t>::min(),
                                       std::numeric_limits<int32_t>::max());
  // The frame is kept, not copied, until its fragment is written.
  video_.Add(dts,
             fmp4::Sample{
                 .pts_offset = int32_t(offset), .non_sync = !keyframe, .nal_units = frame->Samples},
             frame);
  if (!fragmentStartDTS_) fragmentStartDTS_ = dts;
  return Ok();
}

Status mseSink::OnAudioFrame(const AudioFramePtr& shared) {
  const AudioFrame& frame = *shared;
  if (audioSampleRate_ == 0 || frame.IsConfig) return Ok();
  if (!hub_.HasSubscribers()) {
    audio_.Reset();
    return Ok();
  }
  // Audio from before the viewer's first keyframe never reaches its first fragment.
  if (needKeyframe_ || !params_.Ready() || (firstFragment_ && frame.PTS < startDTS90k_)) {
    return Ok();
  }
  // Pending audio may run at most one second past the pending video, so a stalled
  // video track cannot make it grow without bound.
  int64_t videoSpan90k = video_.Empty() ? 0 : video_.PrevDTS() - video_.FirstDTS();
  int64_t audioCap = int64_t(audioSampleRate_) + videoSpan90k * audioSampleRate_ / 90000;
  const int64_t rate = audioSampleRate_;
  const int64_t step = frame.Data.size() >= 2 ? 92160000 / rate : 0;
  for (size_t i = 0; i < frame.Data.size(); ++i) {
    const Bytes& au = frame.Data[i];
    if (au.empty()) continue;
    int64_t dts = codec::Rescale(frame.PTS + int64_t(i) * step, 90000, rate);
    if (!audio_.Empty() && dts - audio_.FirstDTS() > audioCap) return Ok();
    // The frame is kept, not copied, until its fragment is written.
    audio_.Add(audio_.Rising(dts), fmp4::Sample{.payload = au}, shared);
  }
  return Ok();
}

// Marshalled once; every subscriber receives the same bytes.
void mseSink::flush() {
  if (video_.Empty()) return;
  video_.CompleteLast(kDefaultVideoDuration90k);
  fmp4::Fragment frag{.seq = seqNum_ + 1};
  frag.trafs.push_back(video_.Fragment(kVideoTrack));
  if (!audio_.Empty()) {
    audio_.CompleteLast(1024);
    frag.trafs.push_back(audio_.Fragment(kAudioTrack));
  }
  auto out = std::make_shared<fmp4::Bytes>();
  fmp4::WriteFragment(frag, *out);
  seqNum_ = frag.seq;
  video_.Commit();
  audio_.Commit();
  // Audio is realigned with video at every fragment, also after one without audio,
  // so that audio arriving later is not placed at a stale time.
  audio_.SetBaseTime(uint64_t(codec::Rescale(int64_t(video_.BaseTime()), 90000, audioSampleRate_)));
  hub_.Send(std::move(out));
  firstFragment_ = false;
}

void mseSink::Close(const Context& ctx) {
  if (!ctx.Done()) flush();
}

}  // namespace nvr::capture
