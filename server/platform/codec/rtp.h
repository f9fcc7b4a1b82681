#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "server/platform/codec/access_unit.h"
#include "server/platform/codec/bits.h"
#include "server/platform/core/error.h"

namespace nvr::codec {

// An RTP packet (RFC 3550) borrowed from the bytes it was parsed from: what
// the RTSP client hands out, what the depacketisers read, and (through
// SharedRtpPacket) what the hubs deliver.
struct RtpPacket {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  ByteView payload;  // without CSRCs, header extension and padding
  ByteView raw;      // the whole packet, for forwarding unchanged
};

// V=2 only; the CSRC list, header extension and padding are skipped. Nothing
// for a packet whose lengths do not fit.
std::optional<RtpPacket> ParseRtpPacket(ByteView data);

// The header of a packet we send (version 2, no CSRC, no extension, no padding).
struct RtpHeader {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
};

// A packet built once into bytes of its own and shared by every reader: the
// view borrows from the bytes that the pointer keeps alive.
using SharedRtpPacket = std::shared_ptr<const RtpPacket>;
SharedRtpPacket BuildRtpPacket(const RtpHeader& header, ByteView payload);

// One video access unit out of RTP: its NAL units in one buffer, and its RTP timestamp.
struct AccessUnit {
  uint32_t timestamp = 0;
  NalBuffer nal_units;
};

// Returned by the depacketisers while the unit is still incomplete (not a fault).
extern const Error ErrNeedMorePackets;

// An RTP packetiser of one video codec: the payloads of one access unit, in
// order. The caller adds headers and sets the marker on the last one.
class Payloader {
 public:
  virtual ~Payloader() = default;
  virtual std::vector<Bytes> Payload(uint16_t mtu, NalViews nal_units) = 0;
};

}  // namespace nvr::codec
