#pragma once

#include "server/platform/codec/rtp.h"
#include "server/platform/codec/rtp_assembler.h"

namespace nvr::codec {

// RFC 6184 packetisation mode 1: single NAL units, STAP-A for runs of small
// units (so a keyframe starts with STAP-A(SPS, PPS)) and FU-A for large ones.
class H264Payloader final : public Payloader {
 public:
  std::vector<Bytes> Payload(uint16_t mtu, NalViews nal_units) override;
};

// Rebuilds access units from RFC 6184 packets: single NAL units (1..23),
// STAP-A and FU-A. An access unit ends at the marker bit or when the
// timestamp changes. Gives ErrNeedMorePackets while a unit is incomplete and
// another error for a malformed or unsupported packet (which is dropped).
class H264Depacketizer {
 public:
  Result<AccessUnit> Push(const RtpPacket& pkt);

 private:
  detail::UnitAssembler units_;
};

// True when the payload carries an IDR slice: the unit alone, inside a STAP-A, or the start
// of its FU-A.
bool H264PayloadContainsIDR(ByteView payload);
// True when a reader may start at this payload: it carries an IDR slice, or an SPS alone or
// inside a STAP-A.
bool H264PayloadStartsKeyframe(ByteView payload);

}  // namespace nvr::codec
