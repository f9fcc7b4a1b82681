#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/capture/capture.h"
#include "server/pkg/logger/logger.h"
#include "server/platform/fmp4/fmp4.h"
#include "server/platform/fmp4/timeline.h"

namespace nvr::capture {

// The live MSE fragmenter: turns a connection's frames into an init segment with its
// codecs text and fragments in the session's MSEHub. Fragments are cut at keyframes,
// or without one once the pending video holds 2 s or 8 MiB; the first fragment of a
// timeline always starts with a keyframe. While nobody
// watches it builds no fragments but keeps the hub's init segment current.
class mseSink final : public Sink {
 public:
  static constexpr int64_t kMinFragmentSpacing90k = 30000;  // 1/3 s

  mseSink(MSEHub& hub, log::Logger log, int64_t minFlushDTS = kMinFragmentSpacing90k);

  void Close(const Context& ctx) override;
  void OnAudioConfig(AudioCodec codec, std::span<const uint8_t> config) override;
  Status OnAudioFrame(const AudioFramePtr& frame) override;
  Status OnFrame(const FramePtr& frame) override;
  void OnVideoParams(const VideoParams& params) override;

 private:
  void rebuildInit();
  void resetTimeline();
  void flush();
  std::string codecsText() const;

  MSEHub& hub_;
  log::Logger log_;
  VideoParams params_;
  std::vector<uint8_t> audioASC_;
  uint32_t audioSampleRate_ = 0;
  uint32_t seqNum_ = 0;
  bool needKeyframe_ = true;
  // DTS of the first video sample of the pending fragment; starts of consecutive
  // fragments lie at least minFlushDTS_ apart.
  std::optional<int64_t> fragmentStartDTS_;
  const int64_t minFlushDTS_;
  int64_t startDTS90k_ = 0;  // the keyframe that began the current timeline
  bool firstFragment_ = true;
  fmp4::SampleTimeline video_, audio_;  // track ticks
};

}  // namespace nvr::capture
