#pragma once

#include <cstdint>
#include <vector>

#include "server/platform/codec/bits.h"

namespace nvr::media {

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

}  // namespace nvr::media
