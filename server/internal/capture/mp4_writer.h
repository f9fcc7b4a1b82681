#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "server/internal/capture/capture.h"
#include "server/internal/capture/segment_files.h"
#include "server/platform/core/error.h"
#include "server/platform/core/time.h"
#include "server/platform/fmp4/fmp4.h"
#include "server/platform/fmp4/timeline.h"

namespace nvr::capture {

// "mp4 writer already closed"
extern const Error errWriterClosed;

// The duration given to the last video frame of a fragment when the stream has
// not shown one yet: 1/30 s at 90 kHz.
inline constexpr uint32_t kDefaultVideoDuration90k = 3000;

// One recording segment as a fragmented-MP4 file: the init segment at once,
// then one moof + mdat per flush. Belongs to one task at a time (the sink's
// capture task, then its registration task); no lock.
class mp4Writer;

// Writes the init segment: track 1 from the video parameters, track 2 when
// the AudioSpecificConfig describes a stream that players decode. On failure the
// file is removed and the error is "write init: ...".
Result<std::unique_ptr<mp4Writer>> newMP4Writer(std::unique_ptr<SegmentFile> w, std::string key,
                                                Time startTime, const VideoParams& params,
                                                std::span<const uint8_t> audioASC);

// Track 1 of a segment or of a live stream: the codec description of the
// video parameters, its size from the SPS; fails on a parameter set that does
// not parse.
Result<fmp4::Track> videoTrackOf(const VideoParams& params);

class mp4Writer {
 public:
  static constexpr uint32_t kVideoTrackID = 1, kAudioTrackID = 2;
  static constexpr uint32_t kVideoTimescale = 90000;

  ~mp4Writer();

  // One access unit at its 90 kHz times moved by `shift`: its units without
  // parameter sets (frame->Samples, not empty) as one sample, or all of its
  // units with `withParamSets` (sets that differ from the init segment's). The
  // frame is kept, not copied, until the fragment is written.
  void writeVideoAU(const FramePtr& frame, int64_t shift = 0, bool withParamSets = false);
  // One raw AAC unit at a 90 kHz time; ignored without an audio track. The
  // unit is borrowed until its fragment is written, from what `owner` keeps
  // alive (nothing when the caller keeps it alive itself).
  void writeAudioAU(std::span<const uint8_t> unit, int64_t pts,
                    std::shared_ptr<const void> owner = nullptr);
  // Writes the pending samples as one fragment ("write part: ...").
  Status flush();
  // The same, before the video frame at `nextVideoDTS` is written: the last
  // pending video sample lasts until it instead of taking a guessed duration.
  Status flushBefore(int64_t nextVideoDTS);
  // Flushes and closes; gives the file size. A file is left behind only when it
  // holds the init segment and at least one fragment and reached the disk.
  Result<int64_t> close();

  const std::string& key() const { return key_; }
  Time startTime() const { return startTime_; }
  const std::string& basePath() const { return basePath_; }
  void setBasePath(std::string path) { basePath_ = std::move(path); }
  bool hasAudio() const { return hasAudio_; }
  size_t pendingSamples() const { return video_.Pending() + audio_.Pending(); }
  size_t pendingBytes() const { return video_.PendingBytes() + audio_.PendingBytes(); }
  // The bytes a video frame adds to the pending samples.
  static size_t videoSampleBytes(const Frame& frame) {
    return fmp4::Sample{.nal_units = frame.Samples}.Size();
  }

 private:
  friend Result<std::unique_ptr<mp4Writer>> newMP4Writer(std::unique_ptr<SegmentFile>, std::string,
                                                         Time, const VideoParams&,
                                                         std::span<const uint8_t>);
  mp4Writer(std::unique_ptr<SegmentFile> w, std::string key, Time startTime, VideoParams params);

  std::string key_;
  std::string basePath_;
  Time startTime_;
  std::unique_ptr<SegmentFile> w_;
  uint32_t seqNum_ = 0;
  bool written_ = false;
  bool closed_ = false;
  // A failed write leaves the file's contents unknown: nothing more goes into it.
  bool failed_ = false;
  VideoParams params_;
  fmp4::SampleTimeline video_;
  bool hasAudio_ = false;
  int64_t audioTimeScale_ = 0;
  fmp4::SampleTimeline audio_;
};

}  // namespace nvr::capture
