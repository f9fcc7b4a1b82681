#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/platform/core/error.h"

namespace nvr::webrtc {

enum class MediaKind { Video, Audio, Other };

// What a browser's offer allows us to send: the payload types we stamp on our
// packets, and the m-lines in the offer's order (the answer keeps it).
struct OfferChoice {
  std::vector<MediaKind> media;
  std::optional<uint8_t> video_pt;  // H.264 with packetization-mode=1
  std::optional<uint8_t> audio_pt;  // opus/48000/2
};

// `profile_level_id` is the camera's (hex of SPS bytes 1-3, may be empty): an
// offered H.264 format of the same profile wins, then 42e01f or 42001f, then
// the first one with packetization-mode=1. Our packets are FU-A/STAP-A, so a
// mode-0 format is never chosen.
Result<OfferChoice> ParseOffer(std::string_view sdp, std::string_view profile_level_id = "");

}  // namespace nvr::webrtc
