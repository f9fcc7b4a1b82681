#pragma once

// For tests: small recorded segment files made with our fMP4 writer from the
// checked-in elementary streams (25 fps, a keyframe every second), laid out
// as the recorder writes them: video track 1 at 90 kHz, AAC track 2 at its
// sample rate, every file on its own timeline.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "server/platform/fmp4/fmp4.h"
#include "test/fixtures/fmp4/elementary.h"

namespace nvr::api::testing {

struct segmentShape {
  bool h265 = false;
  bool audio = true;
  int seconds = 10;
  int fragmentSeconds = 1;
  int fragmentFrames = 0;  // video frames per fragment; 0: fragmentSeconds' worth
  // Audio in fragments of its own, each after the video fragment it goes with.
  bool audioApart = false;
  // Each video frame one unit of this many bytes of filler in place of the
  // fixture's (0), as a camera of that bitrate sends; not decodable.
  size_t frameBytes = 0;
  uint32_t videoTimescale = 90000;
  uint32_t audioTimescale = 0;  // 0: the stream's sample rate
  uint32_t videoTrackID = 1, audioTrackID = 2;
};

struct elementaryStreams {
  fmp4::H264 h264;
  fmp4::H265 h265;
  std::vector<testfixtures::AccessUnit> avc, hevc;  // parameter sets removed
  testfixtures::AdtsStream aac;

  static const elementaryStreams& get() {
    static const elementaryStreams s = [] {
      elementaryStreams e;
      auto split = [](std::vector<testfixtures::AccessUnit> aus, bool h265, auto&& keep) {
        std::vector<testfixtures::AccessUnit> out;
        for (auto& au : aus) {
          testfixtures::AccessUnit slices;
          for (auto& nal : au) {
            int type = h265 ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
            if (!keep(type, nal)) slices.push_back(nal);
          }
          if (!slices.empty()) out.push_back(std::move(slices));
        }
        return out;
      };
      e.avc = split(testfixtures::AccessUnits(testfixtures::ReadFixture("h264.h264"), false), false,
                    [&](int type, const testfixtures::Nal& nal) {
                      if (type == 7 && e.h264.sps.empty()) e.h264.sps = nal;
                      if (type == 8 && e.h264.pps.empty()) e.h264.pps = nal;
                      return type == 7 || type == 8;
                    });
      e.hevc = split(testfixtures::AccessUnits(testfixtures::ReadFixture("h265.h265"), true), true,
                     [&](int type, const testfixtures::Nal& nal) {
                       fmp4::Bytes* slot = type == 32   ? &e.h265.vps
                                           : type == 33 ? &e.h265.sps
                                           : type == 34 ? &e.h265.pps
                                                        : nullptr;
                       if (slot && slot->empty()) *slot = nal;
                       return type >= 32 && type <= 34;
                     });
      e.aac = testfixtures::ParseAdts(testfixtures::ReadFixture("aac.adts"));
      return e;
    }();
    return s;
  }
};

// Reads `bytes` front to back, at most `piece` bytes a call.
struct memorySource {
  std::span<const uint8_t> bytes;
  size_t piece = SIZE_MAX;
  size_t at = 0;
  Result<size_t> operator()(std::span<uint8_t> out) {
    const size_t n = std::min({out.size(), piece, bytes.size() - at});
    std::copy_n(bytes.begin() + long(at), n, out.begin());
    at += n;
    return n;
  }
};

// Whether the access unit starts a GOP (the fixtures: every 25th).
inline bool isKeyframe(size_t index) { return index % 25 == 0; }

inline fmp4::Bytes makeSegmentFile(const segmentShape& shape) {
  const elementaryStreams& es = elementaryStreams::get();
  const auto& aus = shape.h265 ? es.hevc : es.avc;
  fmp4::Init init;
  fmp4::Codec codec = shape.h265 ? fmp4::Codec(es.h265) : fmp4::Codec(es.h264);
  init.tracks.push_back(*fmp4::NewVideoTrack(shape.videoTrackID, shape.videoTimescale, codec));
  const uint32_t rate = shape.audioTimescale ? shape.audioTimescale : es.aac.sample_rate;
  if (shape.audio) {
    init.tracks.insert(
        shape.audioTrackID < shape.videoTrackID ? init.tracks.begin() : init.tracks.end(),
        {.id = shape.audioTrackID, .timescale = rate, .codec = fmp4::Aac{es.aac.asc}});
  }
  fmp4::Bytes out;
  if (!fmp4::WriteInit(init, out)) return {};
  const size_t frames = size_t(25 * shape.seconds);
  out.reserve(out.size() + frames * (shape.frameBytes + 64));
  const uint32_t frameTicks = shape.videoTimescale / 25;
  const size_t perFragment =
      size_t(shape.fragmentFrames > 0 ? shape.fragmentFrames : 25 * shape.fragmentSeconds);
  const uint8_t header = shape.h265 ? 0x02 : 0x01;  // a non-IDR slice of either codec
  const fmp4::Bytes filler(shape.frameBytes > 4 ? shape.frameBytes - 4 : 0, header);
  size_t audioFrames = 0;
  uint32_t seq = 0;
  std::vector<std::vector<std::span<const uint8_t>>> nals;  // kept alive per fragment
  for (size_t frame = 0; frame < frames;) {
    const size_t end = std::min(frames, frame + perFragment);
    fmp4::TrackFragment video{.track_id = shape.videoTrackID},
        audio{.track_id = shape.audioTrackID};
    nals.clear();
    nals.reserve(end - frame);
    for (; frame < end; ++frame) {
      const auto& au = aus[frame % aus.size()];
      if (filler.empty()) {
        nals.emplace_back(au.begin(), au.end());
      } else {
        nals.push_back({filler});
      }
      video.samples.push_back({.duration = frameTicks,
                               .non_sync = !isKeyframe(frame % aus.size()),
                               .nal_units = nals.back()});
    }
    const size_t audioUntil = size_t(uint64_t(end) * rate / (25 * 1024));
    for (; shape.audio && audioFrames < audioUntil; ++audioFrames) {
      const auto& f = es.aac.frames[audioFrames % es.aac.frames.size()];
      audio.samples.push_back({.duration = 1024, .payload = f});
    }
    fmp4::Fragment f{.seq = ++seq};
    f.trafs.push_back(std::move(video));
    if (shape.audio && shape.audioApart) {
      fmp4::WriteFragment(f, out);
      f = {.seq = ++seq};
    }
    if (shape.audio) f.trafs.push_back(std::move(audio));
    fmp4::WriteFragment(f, out);
  }
  return out;
}

}  // namespace nvr::api::testing
