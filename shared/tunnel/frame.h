#pragma once

// The relay protocol's unit: one binary WebSocket message holds one frame,
// a type byte, a big-endian stream id and the payload.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "server/platform/core/error.h"

namespace nvr::tunnel {

inline constexpr uint8_t FrameHTTPRequest = 1;
inline constexpr uint8_t FrameHTTPResponse = 2;
inline constexpr uint8_t FrameWSOpen = 3;
inline constexpr uint8_t FrameWSData = 4;
inline constexpr uint8_t FrameWSClose = 5;
inline constexpr uint8_t FrameTCPOpen = 6;
inline constexpr uint8_t FrameTCPData = 7;
inline constexpr uint8_t FrameTCPClose = 8;

inline constexpr size_t kFrameHeaderSize = 5;

struct Frame {
  uint8_t Type = 0;
  uint32_t StreamID = 0;
  std::string Payload;

  bool operator==(const Frame&) const = default;
};

// "frame too short" under 5 bytes, "unknown frame type: 0x%02x" for 0 and
// above 8. The payload is copied out of `msg`.
Result<Frame> DecodeFrame(std::span<const std::byte> msg);
Result<Frame> DecodeFrame(std::string_view msg);

std::string EncodeFrame(const Frame& f);

}  // namespace nvr::tunnel
