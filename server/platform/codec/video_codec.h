#pragma once

#include <cstdint>

namespace nvr::codec {

// The video codecs the system carries; 0 stands for H.264 wherever nothing is known yet.
enum class VideoCodec : uint8_t { H264 = 0, H265 = 1 };

}  // namespace nvr::codec
