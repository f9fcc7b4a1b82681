#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string_view>

#include "server/pkg/media/codec_profile.h"
#include "server/pkg/media/hubs.h"
#include "server/pkg/media/media.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"

namespace nvr::capture {

// The media vocabulary shared with live delivery, under the names capture has always used.
using media::AudioCodec;
using media::AudioFrame;
using media::AudioFramePtr;
using media::AudioPacketHub;
using media::Bytes;
using media::ByteView;
using media::Frame;
using media::FramePtr;
using media::GetCodecProfile;
using media::H264TrackCodec;
using media::H265TrackCodec;
using media::kH264Profile;
using media::kH265Profile;
using media::MSEHub;
using media::NalUnits;
using media::NewFrame;
using media::PacketHub;
using media::ParamSets;
using media::TrackCodec;
using media::VideoCodec;
using media::VideoCodecProfile;
using media::VideoParams;

using FrameFunc = std::function<void(FramePtr)>;
using AudioFunc = std::function<void(AudioFrame)>;

// A camera stream. Run returns the context's error once ctx ends, otherwise
// the failure that ended the stream. Without onAudio no audio is set up.
class Source {
 public:
  virtual ~Source() = default;
  virtual Status Run(const Context& ctx, FrameFunc onFrame, AudioFunc onAudio) = 0;
};

// What the pipeline feeds; called from one task at a time.
class Sink {
 public:
  virtual ~Sink() = default;
  // Flush and release; called once, after the source has stopped.
  virtual void Close(const Context& ctx) = 0;
  // The stream's AudioSpecificConfig is new or changed.
  virtual void OnAudioConfig(AudioCodec codec, std::span<const uint8_t> config) = 0;
  virtual Status OnAudioFrame(const AudioFramePtr& frame) = 0;
  // One access unit that carries picture data, classified (frame->Keyframe,
  // ...). A sink may keep the pointer; the frame never changes.
  virtual Status OnFrame(const FramePtr& frame) = 0;
  // New or changed parameter sets; always before the first OnFrame that needs them.
  virtual void OnVideoParams(const VideoParams& params) = 0;
};

// The camera-event callback: camera id, camera event type ("rtsp_connected",
// ...), message.
using EventFunc = std::function<void(std::string_view cameraID, std::string_view eventType,
                                     std::string_view message)>;

// The capture configuration. Values below 1 take the defaults of WithDefaults.
struct Config {
  std::chrono::seconds SegmentDuration{0};
  std::chrono::seconds RTSPTimeout{0};
  EventFunc OnEvent;  // may be empty
  int MaxConcurrentConnects = 0;

  // 10 s segments, 10 s RTSP timeout, 20 concurrent connection set-ups.
  Config WithDefaults() const;
};

}  // namespace nvr::capture
