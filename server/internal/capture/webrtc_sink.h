#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/capture/audio_transcoder.h"
#include "server/internal/capture/capture.h"
#include "server/pkg/logger/logger.h"

namespace nvr::capture {

// Turns a session's video access units into RTP packets and its AAC audio into Opus
// RTP packets, for WebRTC sessions and the RTSP relay, through the session's hubs.
// No RTP work is done while nobody watches.
class webRTCSink final : public Sink {
 public:
  static constexpr uint16_t kMTU = 1200;
  static constexpr uint8_t kVideoPayloadType = 96;
  static constexpr uint32_t kAudioSSRCMask = 0xA0D10000;

  webRTCSink(PacketHub& hub, AudioPacketHub& audioHub, log::Logger log, std::string_view cameraID);
  ~webRTCSink() override;

  void Close(const Context& ctx) override;
  void OnAudioConfig(AudioCodec codec, std::span<const uint8_t> config) override;
  Status OnAudioFrame(const AudioFramePtr& frame) override;
  Status OnFrame(const FramePtr& frame) override;
  void OnVideoParams(const VideoParams& params) override;

  uint32_t SSRC() const { return rtpSSRC_; }

 private:
  void debugFrame(const Frame& frame, bool keyframe, const std::vector<ByteView>& units,
                  size_t annexbSize, size_t packets);

  PacketHub& hub_;
  AudioPacketHub& audioHub_;
  log::Logger log_;
  VideoParams params_;
  std::unique_ptr<codec::Payloader> payloader_;
  uint16_t rtpSeqNum_;
  uint32_t rtpSSRC_;
  std::unique_ptr<audioTranscoder> transcoder_;
  // The transcoder refused the current config: it is not tried, nor its
  // failure logged, again until the config changes.
  bool transcoderFailed_ = false;
  AudioCodec audioCodec_ = AudioCodec::AAC;
  Bytes audioASC_;
  uint64_t frameCount_ = 0, keyframeCount_ = 0, rtpPacketCount_ = 0;
};

// FNV-1a (32-bit) of the 16 bytes of the camera id: every session of one camera, on
// every node, sends video with the same SSRC.
uint32_t cameraSSRC(std::string_view cameraID);

// The sample rate of an AudioSpecificConfig in Hz, or 0.
uint32_t aacSampleRate(std::span<const uint8_t> asc);

}  // namespace nvr::capture
