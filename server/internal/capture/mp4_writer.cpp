#include "server/internal/capture/mp4_writer.h"

#include <algorithm>
#include <limits>

#include "server/platform/codec/rescale.h"
#include "server/platform/fmp4/params.h"

namespace nvr::capture {

const Error errWriterClosed = Error::Fixed("mp4 writer already closed");

namespace {

constexpr uint32_t kDefaultVideoDuration = 3000;  // 1/30 s
constexpr uint32_t kDefaultAudioDuration = 1024;  // one AAC frame

uint32_t clampDuration(int64_t d) {
  return uint32_t(std::clamp<int64_t>(d, 0, std::numeric_limits<uint32_t>::max()));
}

Result<fmp4::Track> videoTrack(const VideoParams& params) {
  auto codec = params.FMP4Codec();
  if (!codec) return Fail("no video codec profile");
  fmp4::Track t{.id = mp4Writer::kVideoTrackID, .timescale = mp4Writer::kVideoTimescale};
  if (auto* h264 = std::get_if<H264TrackCodec>(&*codec)) {
    auto sps = fmp4::ParseH264Sps(h264->SPS);
    if (!sps) return Fail(sps.error());
    t.width = sps->width, t.height = sps->height;
    t.codec = fmp4::H264{h264->SPS, h264->PPS};
  } else {
    auto& h265 = std::get<H265TrackCodec>(*codec);
    auto sps = fmp4::ParseH265Sps(h265.SPS);
    if (!sps) return Fail(sps.error());
    t.width = sps->width, t.height = sps->height;
    t.codec = fmp4::H265{h265.VPS, h265.SPS, h265.PPS};
  }
  return t;
}

}  // namespace

Result<std::unique_ptr<mp4Writer>> newMP4Writer(std::unique_ptr<SegmentFile> w, std::string key,
                                                Time startTime, const VideoParams& params,
                                                std::span<const uint8_t> audioASC) {
  std::unique_ptr<mp4Writer> mw(new mp4Writer(std::move(w), std::move(key), startTime, params));
  auto fail = [&](const Error& e) -> Result<std::unique_ptr<mp4Writer>> {
    mw->w_->Remove();
    mw->closed_ = true;
    return Fail(Wrap("write init", e));
  };
  fmp4::Init init;
  auto video = videoTrack(params);
  if (!video) return fail(video.error());
  init.tracks.push_back(std::move(*video));
  if (!audioASC.empty()) {
    auto cfg = fmp4::ParseAudioSpecificConfig(audioASC);
    if (cfg && cfg->sample_rate > 0) {
      mw->hasAudio_ = true;
      mw->audioTimeScale_ = cfg->sample_rate;
      init.tracks.push_back(
          fmp4::Track{.id = mp4Writer::kAudioTrackID,
                      .timescale = cfg->sample_rate,
                      .codec = fmp4::Aac{fmp4::Bytes(audioASC.begin(), audioASC.end())}});
    }
  }
  if (auto st = fmp4::WriteInit(init, mw->buf_); !st) return fail(st.error());
  if (auto st = mw->writeAll(mw->buf_); !st) return fail(st.error());
  return mw;
}

mp4Writer::mp4Writer(std::unique_ptr<SegmentFile> w, std::string key, Time startTime,
                     VideoParams params)
    : key_(std::move(key)), startTime_(startTime), w_(std::move(w)), params_(std::move(params)) {}

// An abandoned writer (never closed) takes its unfinished file with it.
mp4Writer::~mp4Writer() {
  if (!closed_) w_->Remove();
}

int64_t mp4Writer::track::advance(int64_t dts) {
  if (hasPrev && dts <= prevDTS) dts = prevDTS + (lastDelta > 0 ? lastDelta : 1);
  if (hasPrev && !samples.empty()) {
    int64_t step = dts - prevDTS;
    samples.back().duration = clampDuration(step);
    if (step > 0) lastDelta = step;
  }
  prevDTS = dts;
  hasPrev = true;
  return dts;
}

void mp4Writer::track::completeLast(uint32_t fallback) {
  if (samples.empty() || samples.back().duration != 0) return;
  if (samples.size() >= 2) {
    samples.back().duration = samples[samples.size() - 2].duration;
  } else {
    samples.back().duration = lastDelta > 0 ? clampDuration(lastDelta) : fallback;
  }
}

fmp4::TrackFragment mp4Writer::track::fragment(uint32_t trackID) const {
  fmp4::TrackFragment tf{.track_id = trackID, .base_time = baseTime};
  tf.samples.reserve(samples.size());
  for (const pendingSample& s : samples) {
    tf.samples.push_back({s.duration, s.ptsOffset, s.nonSync, s.payload});
  }
  return tf;
}

void mp4Writer::writeVideoAU(NalUnits au, int64_t dts, int64_t pts) {
  dts = video_.advance(dts);
  pendingSample s;
  s.nonSync = !(params_.Profile && params_.Profile->IsKeyframe(au));
  s.ptsOffset = int32_t(std::clamp<int64_t>(pts - dts, std::numeric_limits<int32_t>::min(),
                                            std::numeric_limits<int32_t>::max()));
  size_t size = 0;
  for (const Bytes& nal : au) size += 4 + nal.size();
  s.payload.reserve(size);
  for (const Bytes& nal : au) {
    uint32_t n = uint32_t(nal.size());
    s.payload.insert(s.payload.end(),
                     {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    s.payload.insert(s.payload.end(), nal.begin(), nal.end());
  }
  video_.samples.push_back(std::move(s));
}

void mp4Writer::writeAudioAU(std::span<const uint8_t> unit, int64_t pts) {
  if (!hasAudio_ || unit.empty()) return;
  int64_t dts = codec::Rescale(pts, kVideoTimescale, audioTimeScale_);
  audio_.advance(dts);
  audio_.samples.push_back({0, 0, false, fmp4::Bytes(unit.begin(), unit.end())});
}

Status mp4Writer::writeAll(std::span<const uint8_t> bytes) {
  auto n = w_->Write(bytes);
  if (!n) return Fail(n.error());
  if (*n != bytes.size()) return Fail("short write");
  return Ok();
}

Status mp4Writer::flush() {
  if (video_.samples.empty() && audio_.samples.empty()) return Ok();
  if (failed_) return Fail("write part: an earlier write failed");
  video_.completeLast(kDefaultVideoDuration);
  audio_.completeLast(kDefaultAudioDuration);
  fmp4::Fragment frag{.seq = ++seqNum_};
  if (!video_.samples.empty()) frag.trafs.push_back(video_.fragment(kVideoTrackID));
  if (!audio_.samples.empty()) frag.trafs.push_back(audio_.fragment(kAudioTrackID));
  buf_.clear();
  fmp4::WriteFragment(frag, buf_);
  if (auto st = writeAll(buf_); !st) {
    failed_ = true;
    return Fail(Wrap("write part", st.error()));
  }
  for (track* t : {&video_, &audio_}) {
    for (const pendingSample& s : t->samples) t->baseTime += s.duration;
    t->samples.clear();
  }
  written_ = true;
  return Ok();
}

Result<int64_t> mp4Writer::close() {
  if (closed_) return Fail(errWriterClosed);
  closed_ = true;
  if (auto st = flush(); !st) {
    w_->Remove();
    return Fail(st.error());
  }
  if (!written_) {
    w_->Remove();
    return Fail("no samples written");
  }
  auto size = w_->Close();
  if (!size) {
    // fsync or close failed: the file's contents are unknown, so it goes.
    w_->Remove();
    return Fail(size.error());
  }
  return *size;
}

}  // namespace nvr::capture
