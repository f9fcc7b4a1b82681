#pragma once

#include "server/platform/codec/bits.h"
#include "server/platform/codec/video_codec.h"

namespace nvr::codec {

// True when a reader that joins a stream may start at this RTP payload: the
// first packet of a keyframe, so that the parameter sets sent before the
// picture reach the reader too. H.264: an IDR slice alone, in a STAP-A or
// starting its FU-A, or an SPS alone or in a STAP-A. H.265: a VPS, SPS or IRAP
// unit alone, first in an AP, or starting its FU.
bool RTPIsKeyframeStart(ByteView payload, VideoCodec codec);

}  // namespace nvr::codec
