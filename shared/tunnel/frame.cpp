/*
 * Converts frames to and from wire bytes without keeping any state; whatever decodes also encodes
 * back to the same bytes.
 */
#include "shared/tunnel/frame.h"

#include <fmt/format.h>

namespace nvr::tunnel {

Result<Frame> DecodeFrame(std::string_view msg) {
  if (msg.size() < kFrameHeaderSize) return Fail("frame too short");
  // Where char is signed, an uncast 0xff would widen to 0xffffffff and spoil the stream id.
  auto byte = [&](size_t i) { return static_cast<uint8_t>(msg[i]); };
  Frame f;
  f.Type = byte(0);
  if (f.Type < FrameHTTPRequest || f.Type > FrameTCPClose) {
    return Fail(fmt::format("unknown frame type: 0x{:02x}", f.Type));
  }
  f.StreamID = uint32_t{byte(1)} << 24 | uint32_t{byte(2)} << 16 | uint32_t{byte(3)} << 8 |
               uint32_t{byte(4)};
  f.Payload.assign(msg.substr(kFrameHeaderSize));
  return f;
}

Result<Frame> DecodeFrame(std::span<const std::byte> msg) {
  return DecodeFrame(std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size()));
}

std::string EncodeFrame(const Frame& f) {
  std::string out;
  out.reserve(kFrameHeaderSize + f.Payload.size());
  out.push_back(static_cast<char>(f.Type));
  // High byte first: id 256 goes out as 00 00 01 00.
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((f.StreamID >> shift) & 0xff));
  }
  out += f.Payload;
  return out;
}

}  // namespace nvr::tunnel
