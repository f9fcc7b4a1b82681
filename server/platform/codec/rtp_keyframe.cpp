#include "server/platform/codec/rtp_keyframe.h"

#include "server/platform/codec/rtp_h264.h"
#include "server/platform/codec/rtp_h265.h"

namespace nvr::codec {

bool RTPIsKeyframeStart(ByteView payload, VideoCodec codec) {
  return codec == VideoCodec::H265 ? H265PayloadStartsKeyframe(payload)
                                   : H264PayloadStartsKeyframe(payload);
}

}  // namespace nvr::codec
