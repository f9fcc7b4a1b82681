#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "server/platform/codec/bits.h"
#include "server/platform/core/error.h"

namespace nvr::codec {

// An RTP packet (RFC 3550) as the pipeline passes it between tasks: header
// fields, CSRC list, one header extension and the payload, all owned.
struct RtpPacket {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrc;
  bool extension = false;
  uint16_t extension_profile = 0;
  Bytes extension_data;  // whole 32-bit words
  Bytes payload;

  // The packet on the wire (version 2, no padding bytes).
  Bytes Marshal() const;
};

// Parses a packet; fails on a version other than 2 or any length that does not fit.
Result<RtpPacket> ParseRtpPacket(ByteView data);

// What the depacketisers read of one packet.
struct RtpView {
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  bool marker = false;
  ByteView payload;
};

// One video access unit: its NAL units without start codes, and its RTP timestamp.
struct AccessUnit {
  uint32_t timestamp = 0;
  std::vector<Bytes> nal_units;
};

// Returned by the depacketisers while the unit is still incomplete (not a fault).
extern const Error ErrNeedMorePackets;

// Limits on what one access unit may grow to.
inline constexpr size_t kMaxAccessUnitBytes = 8 << 20;
inline constexpr size_t kMaxNalUnitsPerAccessUnit = 1024;

// An RTP packetiser of one video codec: the payloads of one access unit, in
// order. The caller adds headers and sets the marker on the last one.
class Payloader {
 public:
  virtual ~Payloader() = default;
  virtual std::vector<Bytes> Payload(uint16_t mtu, std::span<const Bytes> nal_units) = 0;
};

}  // namespace nvr::codec
