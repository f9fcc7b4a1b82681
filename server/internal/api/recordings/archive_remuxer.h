#pragma once

// Segment files one after the other as one continuous fMP4 stream: every
// recorded file starts its own timeline (sequence numbers from 1, decode
// times from 0); the remuxer renumbers and re-times their fragments so that
// they follow on from each other, and names the codecs an MSE player needs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/platform/core/error.h"
#include "server/platform/fmp4/fmp4.h"
#include "server/platform/fmp4/fragment_reader.h"

namespace nvr::api {

// What the archive holds of a segment file at once: its init part and one
// fragment. The recorder writes fragments of at most a few MiB (a single
// picture larger than that takes one of its own).
inline constexpr fmp4::FragmentReader::Limits kArchiveReadLimits{.init = 4 << 20,
                                                                 .fragment = 32 << 20};

// The next fragment of a segment file, parsed, its payloads borrowing from
// the reader until its next call; none at the end ("unmarshal part: ...").
Result<std::optional<fmp4::Fragment>> nextFragment(fmp4::FragmentReader& file);

// One per playback stream or export; not shared between tasks. The zero
// value is ready.
class archiveRemuxer {
 public:
  void Reset() { *this = archiveRemuxer{}; }

  // Takes the tracks, init bytes and codecs string of the next segment file.
  void TakeInit(std::span<const uint8_t> initBytes, const fmp4::Init& init);
  // The fragments renumbered and re-timed, one serialised moof + mdat each.
  Result<std::vector<fmp4::Bytes>> RemuxParts(std::span<fmp4::Fragment> parts);
  // Places the timeline at `offset` from its start (negative counts as 0);
  // the sequence number is only ever raised.
  void SeekTo(std::chrono::nanoseconds offset);
  // Moves the video timeline on by `gap` and the audio one to the same time.
  void Skip(std::chrono::nanoseconds gap);
  // Drops the samples before the last video keyframe at or before `offset`
  // from the segment's start (audio up to that time too), so that what is left
  // starts there.
  void DropBefore(std::vector<fmp4::Fragment>& parts, std::chrono::nanoseconds offset) const;
  // Shortens the samples of each track that lasts longer than `span`, all in
  // proportion, so that the segment ends within it with every sample kept: the
  // recorder may end a row up to a frame before its media (to catch up with a
  // camera clock running ahead) and start the next row there, and a segment
  // placed at its row's start must not reach back over the one before it.
  void FitWithin(std::vector<fmp4::Fragment>& parts, std::chrono::nanoseconds span) const;

  const std::string& CodecString() const { return codecString_; }
  const fmp4::Bytes& InitBytes() const { return initBytes_; }
  uint64_t VideoBaseTime() const { return videoBaseTime_; }
  uint64_t AudioBaseTime() const { return audioBaseTime_; }
  uint32_t SeqNum() const { return seqNum_; }

 private:
  uint64_t videoBaseTime_ = 0;
  uint64_t audioBaseTime_ = 0;
  uint32_t seqNum_ = 0;
  uint32_t videoTimeScale_ = 0;
  uint32_t audioTimeScale_ = 0;
  uint32_t videoTrackID_ = 0;
  uint32_t audioTrackID_ = 0;
  // Whether the last segment read had a track of each kind.
  bool hadVideo_ = false;
  bool hadAudio_ = false;
  fmp4::Bytes initBytes_;
  std::string codecString_;
};

// "avc1.640028", "hev1.1.6.L93", "avc1.640028,mp4a.40.2"; "" without video.
std::string codecStringFromInit(const fmp4::Init& init);
std::string h265CodecStringFromVPS(std::span<const uint8_t> vps);

// `d` in ticks of `scale`, rounded down, without overflow.
uint64_t ticksAt(std::chrono::nanoseconds d, uint32_t scale);

}  // namespace nvr::api
