#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "server/platform/codec/access_unit.h"
#include "server/platform/codec/bits.h"
#include "server/platform/codec/video_codec.h"
#include "server/platform/core/time.h"

namespace nvr::media {

using Bytes = codec::Bytes;
using ByteView = codec::ByteView;

using VideoCodec = codec::VideoCodec;

// AAC is the only codec that reaches the sinks: G.711 is transcoded in the source.
enum class AudioCodec : uint8_t { AAC = 0 };

// One video access unit, made once by its source (NewFrame) and shared,
// immutable, by pointer through the pipeline, the sinks and their queues. AU
// holds the NAL units in one buffer, without start codes (escaped as on the
// wire); times are 90 kHz. A frame whose AU holds only the parameter sets, with
// PTS and DTS 0, announces them before the first picture.
//
// The classification is computed when the frame is made, with the codec's
// profile; the views borrow from AU. Readers never re-parse the units.
struct Frame {
  VideoCodec Codec = VideoCodec::H264;
  codec::NalBuffer AU;
  int64_t PTS = 0;
  int64_t DTS = 0;
  // When the unit reached this machine, as far as its source can tell (a
  // reader that takes packets in batches handles them later than that); the
  // epoch when the source does not say.
  Time Arrival{};

  bool Keyframe = false;          // the units start a decodable picture
  bool HasVideoSlice = false;     // the units carry picture data
  ByteView VPS, SPS, PPS;         // the last of each kind in the unit; empty when absent
  std::vector<ByteView> Samples;  // the units without parameter sets, in order
};
using FramePtr = std::shared_ptr<const Frame>;

// AAC access units, or exactly one AudioSpecificConfig when IsConfig is set
// (then PTS is 0). PTS is 90 kHz.
struct AudioFrame {
  AudioCodec Codec = AudioCodec::AAC;
  std::vector<Bytes> Data;
  int64_t PTS = 0;
  bool IsConfig = false;
};
// Audio frames reach the sinks shared, like video: a sink keeps the pointer, never a copy.
using AudioFramePtr = std::shared_ptr<const AudioFrame>;

}  // namespace nvr::media
