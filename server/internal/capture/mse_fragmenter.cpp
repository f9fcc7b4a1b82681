#include "server/internal/capture/mse_fragmenter.h"

#include <algorithm>
#include <limits>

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

std::vector<uint8_t> lengthPrefixed(const std::vector<Bytes>& units) {
  size_t size = 0;
  for (const Bytes& u : units) size += 4 + u.size();
  std::vector<uint8_t> out;
  out.reserve(size);
  for (const Bytes& u : units) {
    auto n = uint32_t(u.size());
    out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

fmp4::Track videoTrack(const VideoParams& p) {
  fmp4::Track t{.id = kVideoTrack, .timescale = kVideoTimescale};
  TrackCodec codec = *p.FMP4Codec();
  if (auto* h264 = std::get_if<H264TrackCodec>(&codec)) {
    t.codec = fmp4::H264{h264->SPS, h264->PPS};
    if (auto info = fmp4::ParseH264Sps(h264->SPS)) t.width = info->width, t.height = info->height;
  } else {
    auto& h265 = std::get<H265TrackCodec>(codec);
    t.codec = fmp4::H265{h265.VPS, h265.SPS, h265.PPS};
    if (auto info = fmp4::ParseH265Sps(h265.SPS)) t.width = info->width, t.height = info->height;
  }
  return t;
}

}  // namespace

int64_t mseSink::dtsTrack::advance(int64_t dts) {
  if (hasPrev && dts <= prevDTS) dts = prevDTS + (lastDelta > 0 ? lastDelta : 1);
  if (hasPrev && !samples.empty() && !samples.back().hasDuration) {
    int64_t step = dts - samples.back().dts;
    samples.back().sample.duration = uint32_t(std::min<int64_t>(step, UINT32_MAX));
    samples.back().hasDuration = true;
    if (step > 0) lastDelta = step;
  }
  return dts;
}

void mseSink::dtsTrack::add(int64_t dts, int32_t ptsOffset, bool sync,
                            std::vector<uint8_t> payload) {
  Pending p{.sample = {.pts_offset = ptsOffset, .non_sync = !sync},
            .payload = std::move(payload),
            .dts = dts};
  bytes += p.payload.size();
  samples.push_back(std::move(p));
  prevDTS = dts;
  hasPrev = true;
}

uint64_t mseSink::dtsTrack::complete(uint32_t fallback) {
  if (!samples.empty() && !samples.back().hasDuration) {
    uint32_t d = samples.size() >= 2 ? samples[samples.size() - 2].sample.duration
                 : lastDelta > 0     ? uint32_t(lastDelta)
                                     : fallback;
    samples.back().sample.duration = d;
    samples.back().hasDuration = true;
  }
  uint64_t total = 0;
  for (const Pending& p : samples) total += p.sample.duration;
  return total;
}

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
  video_.reset();
  audio_.reset();
}

void mseSink::rebuildInit() {
  if (params_.Profile == nullptr || !params_.Ready()) return;
  fmp4::Init init;
  init.tracks.push_back(videoTrack(params_));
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
  hub_.SetInit(out, codecsText());
}

Status mseSink::OnFrame(const Frame& frame, bool keyframe) {
  const VideoCodecProfile* profile = params_.Profile;
  if (profile == nullptr || !profile->HasVideoSlice(frame.AU) || !params_.Ready()) return Ok();
  if (!hub_.HasSubscribers()) {
    resetTimeline();
    return Ok();
  }
  if (needKeyframe_) {
    if (!keyframe) return Ok();
    needKeyframe_ = false;
    startDTS90k_ = frame.DTS;
  }
  // Durations first, so the last sample of a fragment cut here gets its true length.
  int64_t dts = video_.advance(frame.DTS);
  if (!video_.samples.empty() && fragmentStartDTS_) {
    int64_t span = dts - *fragmentStartDTS_;
    if ((keyframe && span >= minFlushDTS_) || span >= kMaxFragmentSpan90k ||
        video_.bytes >= kMaxFragmentBytes) {
      flush();
      fragmentStartDTS_ = dts;
    }
  }
  std::vector<Bytes> units = profile->FilterNonVCL(frame.AU);
  if (units.empty()) return Ok();
  int64_t offset = std::clamp<int64_t>(frame.PTS - dts, std::numeric_limits<int32_t>::min(),
                                       std::numeric_limits<int32_t>::max());
  video_.add(dts, int32_t(offset), keyframe, lengthPrefixed(units));
  if (!fragmentStartDTS_) fragmentStartDTS_ = dts;
  return Ok();
}

Status mseSink::OnAudioFrame(const AudioFrame& frame) {
  if (audioSampleRate_ == 0 || frame.IsConfig) return Ok();
  if (!hub_.HasSubscribers()) {
    audio_.reset();
    return Ok();
  }
  // Audio from before the viewer's first keyframe never reaches its first fragment.
  if (needKeyframe_ || !params_.Ready() || (firstFragment_ && frame.PTS < startDTS90k_)) {
    return Ok();
  }
  // Pending audio may run at most one second past the pending video, so a stalled
  // video track cannot make it grow without bound.
  int64_t videoSpan90k = video_.samples.empty() ? 0 : video_.prevDTS - video_.samples.front().dts;
  int64_t audioCap = int64_t(audioSampleRate_) + videoSpan90k * audioSampleRate_ / 90000;
  const int64_t rate = audioSampleRate_;
  const int64_t step = frame.Data.size() >= 2 ? 92160000 / rate : 0;
  for (size_t i = 0; i < frame.Data.size(); ++i) {
    const Bytes& au = frame.Data[i];
    if (au.empty()) continue;
    int64_t dts = codec::Rescale(frame.PTS + int64_t(i) * step, 90000, rate);
    if (!audio_.samples.empty() && dts - audio_.samples.front().dts > audioCap) return Ok();
    dts = audio_.advance(dts);
    audio_.add(dts, 0, true, au);
  }
  return Ok();
}

void mseSink::flush() {
  if (video_.samples.empty()) return;
  uint64_t videoTotal = video_.complete(3000);
  fmp4::Fragment frag{.seq = seqNum_ + 1};
  fmp4::TrackFragment v{.track_id = kVideoTrack, .base_time = video_.baseTime};
  for (auto& p : video_.samples) {
    p.sample.payload = p.payload;
    v.samples.push_back(p.sample);
  }
  frag.trafs.push_back(std::move(v));
  if (!audio_.samples.empty()) {
    audio_.complete(1024);
    fmp4::TrackFragment a{.track_id = kAudioTrack, .base_time = audio_.baseTime};
    for (auto& p : audio_.samples) {
      p.sample.payload = p.payload;
      a.samples.push_back(p.sample);
    }
    frag.trafs.push_back(std::move(a));
  }
  fmp4::Bytes out;
  fmp4::WriteFragment(frag, out);
  seqNum_ = frag.seq;
  video_.baseTime += videoTotal;
  // Audio is realigned with video at every fragment, also after one without audio,
  // so that audio arriving later is not placed at a stale time.
  audio_.baseTime = uint64_t(codec::Rescale(int64_t(video_.baseTime), 90000, audioSampleRate_));
  hub_.Send(std::move(out));
  firstFragment_ = false;
  video_.clearPending();
  audio_.clearPending();
}

void mseSink::Close(const Context& ctx) {
  if (!ctx.Done()) flush();
}

}  // namespace nvr::capture
