#include "server/internal/api/recordings/archive_remuxer.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "server/platform/codec/h264.h"
#include "server/platform/codec/h265.h"
#include "server/platform/codec/rescale.h"

namespace nvr::api {

namespace {

using fmp4::Bytes;
using fmp4::Fragment;

bool isVideo(const fmp4::Codec& c) {
  return std::holds_alternative<fmp4::H264>(c) || std::holds_alternative<fmp4::H265>(c);
}
bool isAudio(const fmp4::Codec& c) { return std::holds_alternative<fmp4::Aac>(c); }

// The audio object type at the head of an AudioSpecificConfig (5 bits, 31
// escaping to 32 + 6 more); 0 when it is too short.
uint32_t audioObjectType(std::span<const uint8_t> asc) {
  if (asc.empty()) return 0;
  uint32_t aot = asc[0] >> 3;
  if (aot != 31) return aot;
  if (asc.size() < 2) return 0;
  return 32 + (((asc[0] & 0x07) << 3) | (asc[1] >> 5));
}

// `t` ticks of `from` in ticks of `to`, rounded down.
uint64_t rescale(uint64_t t, uint32_t from, uint32_t to) {
  if (from == 0) return 0;
  return t / from * to + t % from * to / from;
}

// Re-times one track's samples to last `limit` ticks in all when they last
// longer: each sample ends at its old end scaled by limit / total, and keeps at
// least a tick, so that decode times still rise. A limit of less than a tick a
// sample is left alone.
void fitTrack(std::vector<Fragment>& parts, uint32_t trackID, uint64_t limit) {
  uint64_t total = 0, count = 0;
  for (const Fragment& f : parts) {
    for (const fmp4::TrackFragment& tf : f.trafs) {
      if (tf.track_id != trackID) continue;
      for (const fmp4::Sample& s : tf.samples) total += s.duration;
      count += tf.samples.size();
    }
  }
  if (total <= limit || limit < count) return;
  uint64_t oldEnd = 0, newEnd = 0;
  for (Fragment& f : parts) {
    for (fmp4::TrackFragment& tf : f.trafs) {
      if (tf.track_id != trackID) continue;
      for (fmp4::Sample& s : tf.samples) {
        const bool lasted = s.duration > 0;
        oldEnd += s.duration;
        uint64_t end = uint64_t(codec::Rescale(int64_t(oldEnd), int64_t(total), int64_t(limit)));
        if (lasted) end = std::max(end, newEnd + 1);
        s.duration = uint32_t(end - newEnd);
        newEnd = end;
      }
    }
  }
}

}  // namespace

uint64_t ticksAt(std::chrono::nanoseconds d, uint32_t scale) {
  if (d.count() <= 0) return 0;
  constexpr int64_t kNano = 1'000'000'000;
  uint64_t secs = uint64_t(d.count() / kNano), rem = uint64_t(d.count() % kNano);
  return secs * scale + rem * scale / kNano;
}

Result<std::optional<Fragment>> nextFragment(fmp4::FragmentReader& file) {
  auto bytes = file.Next();
  if (!bytes) return Fail(bytes.error());
  if (!*bytes) return std::nullopt;
  auto parts = fmp4::ParseFragments(**bytes, file.Tracks());
  if (!parts) return Fail(Wrap("unmarshal part", parts.error()));
  if (parts->size() != 1) return Fail("unmarshal part: not one moof");
  return std::move(parts->front());
}

std::string h265CodecStringFromVPS(std::span<const uint8_t> vps) {
  return codec::H265CodecString(vps, false);
}

std::string codecStringFromInit(const fmp4::Init& init) {
  std::string video, audio;
  for (const fmp4::Track& t : init.tracks) {
    if (auto* avc = std::get_if<fmp4::H264>(&t.codec)) {
      video = codec::H264CodecString(avc->sps);
    } else if (auto* hevc = std::get_if<fmp4::H265>(&t.codec)) {
      video = h265CodecStringFromVPS(hevc->vps);
    } else if (auto* aac = std::get_if<fmp4::Aac>(&t.codec)) {
      uint32_t aot = audioObjectType(aac->asc);
      audio = fmt::format("mp4a.40.{}", aot == 0 ? 2 : aot);
    }
  }
  if (video.empty()) return "";
  if (audio.empty()) return video;
  return video + "," + audio;
}

void archiveRemuxer::TakeInit(std::span<const uint8_t> initBytes, const fmp4::Init& init) {
  bool hasVideo = false, hasAudio = false;
  for (const fmp4::Track& t : init.tracks) {
    if (isVideo(t.codec)) {
      videoTimeScale_ = t.timescale;
      videoTrackID_ = t.id;
      hasVideo = true;
    } else if (isAudio(t.codec)) {
      audioTimeScale_ = t.timescale;
      audioTrackID_ = t.id;
      hasAudio = true;
    }
  }
  // A kind of track that comes back (audio returning after a video-only
  // segment) starts where the other is, not where it stopped long ago.
  if (hasAudio && !hadAudio_ && hadVideo_) {
    audioBaseTime_ =
        std::max(audioBaseTime_, rescale(videoBaseTime_, videoTimeScale_, audioTimeScale_));
  }
  if (hasVideo && !hadVideo_ && hadAudio_) {
    videoBaseTime_ =
        std::max(videoBaseTime_, rescale(audioBaseTime_, audioTimeScale_, videoTimeScale_));
  }
  hadVideo_ = hasVideo;
  hadAudio_ = hasAudio;
  initBytes_.assign(initBytes.begin(), initBytes.end());
  codecString_ = codecStringFromInit(init);
}

Result<std::vector<Bytes>> archiveRemuxer::RemuxParts(std::span<Fragment> parts) {
  std::vector<Bytes> out;
  out.reserve(parts.size());
  for (Fragment& f : parts) {
    f.seq = ++seqNum_;
    for (fmp4::TrackFragment& tf : f.trafs) {
      uint64_t sum = 0;
      for (const fmp4::Sample& s : tf.samples) sum += s.duration;
      if (tf.track_id == videoTrackID_) {
        tf.base_time = videoBaseTime_;
        videoBaseTime_ += sum;
      } else if (tf.track_id == audioTrackID_) {
        tf.base_time = audioBaseTime_;
        audioBaseTime_ += sum;
      }
    }
    // The writer sizes every box first, so the fragment goes straight into a
    // buffer of its own, trimmed to its length.
    Bytes b;
    fmp4::WriteFragment(f, b);
    b.shrink_to_fit();
    out.push_back(std::move(b));
  }
  return out;
}

void archiveRemuxer::SeekTo(std::chrono::nanoseconds offset) {
  offset = std::max(offset, std::chrono::nanoseconds(0));
  videoBaseTime_ = ticksAt(offset, videoTimeScale_);
  audioBaseTime_ = ticksAt(offset, audioTimeScale_);
  seqNum_ = std::max(seqNum_, uint32_t(offset.count() / 10'000'000));
}

void archiveRemuxer::Skip(std::chrono::nanoseconds gap) {
  videoBaseTime_ += uint64_t(std::chrono::duration<double>(gap).count() * videoTimeScale_);
  if (audioTimeScale_ != 0 && videoTimeScale_ != 0) {
    audioBaseTime_ = rescale(videoBaseTime_, videoTimeScale_, audioTimeScale_);
  }
}

void archiveRemuxer::DropBefore(std::vector<Fragment>& parts,
                                std::chrono::nanoseconds offset) const {
  if (offset.count() <= 0 || videoTimeScale_ == 0) return;
  const uint64_t limit = ticksAt(offset, videoTimeScale_);
  // The cut: the decode time of the last video keyframe at or before limit.
  uint64_t cut = 0, dts = 0;
  for (const Fragment& f : parts) {
    for (const fmp4::TrackFragment& tf : f.trafs) {
      if (tf.track_id != videoTrackID_) continue;
      for (const fmp4::Sample& s : tf.samples) {
        if (dts > limit) break;
        if (!s.non_sync) cut = dts;
        dts += s.duration;
      }
    }
  }
  if (cut == 0) return;
  const uint64_t audioCut = rescale(cut, videoTimeScale_, audioTimeScale_);
  uint64_t videoAt = 0, audioAt = 0;
  for (Fragment& f : parts) {
    for (fmp4::TrackFragment& tf : f.trafs) {
      bool video = tf.track_id == videoTrackID_;
      if (!video && tf.track_id != audioTrackID_) continue;
      uint64_t& at = video ? videoAt : audioAt;
      const uint64_t until = video ? cut : audioCut;
      auto keep = tf.samples.begin();
      while (keep != tf.samples.end() && at < until) at += (keep++)->duration;
      tf.samples.erase(tf.samples.begin(), keep);
    }
  }
  std::erase_if(parts, [](const Fragment& f) {
    return std::ranges::all_of(f.trafs, [](const auto& tf) { return tf.samples.empty(); });
  });
}

void archiveRemuxer::FitWithin(std::vector<Fragment>& parts, std::chrono::nanoseconds span) const {
  if (hadVideo_) fitTrack(parts, videoTrackID_, ticksAt(span, videoTimeScale_));
  if (hadAudio_) fitTrack(parts, audioTrackID_, ticksAt(span, audioTimeScale_));
}

}  // namespace nvr::api
