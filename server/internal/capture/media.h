#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "server/platform/codec/bits.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"

namespace nvr::capture {

using Bytes = codec::Bytes;

// 0 stands for H.264 wherever nothing is known yet.
enum class VideoCodec : uint8_t { H264 = 0, H265 = 1 };

// AAC is the only codec that reaches the sinks: G.711 is transcoded in the source.
enum class AudioCodec : uint8_t { AAC = 0 };

// One video access unit. AU holds the NAL units without start codes (escaped
// as on the wire); times are 90 kHz. A frame whose AU holds only the parameter
// sets, with PTS and DTS 0, announces them before the first picture.
struct Frame {
  VideoCodec Codec = VideoCodec::H264;
  std::vector<Bytes> AU;
  int64_t PTS = 0;
  int64_t DTS = 0;
};

// AAC access units, or exactly one AudioSpecificConfig when IsConfig is set
// (then PTS is 0). PTS is 90 kHz.
struct AudioFrame {
  AudioCodec Codec = AudioCodec::AAC;
  std::vector<Bytes> Data;
  int64_t PTS = 0;
  bool IsConfig = false;
};

using FrameFunc = std::function<void(Frame)>;
using AudioFunc = std::function<void(AudioFrame)>;

// A camera stream. Run returns the context's error once ctx ends, otherwise
// the failure that ended the stream. Without onAudio no audio is set up.
class Source {
 public:
  virtual ~Source() = default;
  virtual Status Run(const Context& ctx, FrameFunc onFrame, AudioFunc onAudio) = 0;
};

struct VideoParams;

// What the pipeline feeds; called from one task at a time.
class Sink {
 public:
  virtual ~Sink() = default;
  // Flush and release; called once, after the source has stopped.
  virtual void Close(const Context& ctx) = 0;
  // The stream's AudioSpecificConfig is new or changed.
  virtual void OnAudioConfig(AudioCodec codec, std::span<const uint8_t> config) = 0;
  virtual Status OnAudioFrame(const AudioFrame& frame) = 0;
  // One access unit that carries picture data.
  virtual Status OnFrame(const Frame& frame, bool keyframe) = 0;
  // New or changed parameter sets; always before the first OnFrame that needs them.
  virtual void OnVideoParams(const VideoParams& params) = 0;
};

// The camera-event callback: camera id, camera event type ("rtsp_connected",
// ...), message.
using EventFunc = std::function<void(std::string_view cameraID, std::string_view eventType,
                                     std::string_view message)>;

// The capture configuration. Values below 1 take the defaults of WithDefaults.
struct Config {
  int SegmentDuration = 0;  // seconds
  int RTSPTimeout = 0;      // seconds
  EventFunc OnEvent;        // may be empty
  int MaxConcurrentConnects = 0;

  // 10 s segments, 10 s RTSP timeout, 20 concurrent connection set-ups.
  Config WithDefaults() const;
};

}  // namespace nvr::capture
