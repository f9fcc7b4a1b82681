#pragma once

#include "server/platform/codec/rtp.h"
#include "server/platform/codec/rtp_assembler.h"

namespace nvr::codec {

// RFC 7798 without DON fields: single NAL units, aggregation packets (AP) for
// runs of small units and fragmentation units (FU) for large ones.
class H265Payloader final : public Payloader {
 public:
  std::vector<Bytes> Payload(uint16_t mtu, NalViews nal_units) override;
};

// Rebuilds access units from RFC 7798 packets: single NAL units (0..47), AP
// and FU; PACI packets are dropped. DONL/DOND fields are expected when the
// stream's sprop-max-don-diff is above 0. Results as H264Depacketizer.
class H265Depacketizer {
 public:
  explicit H265Depacketizer(bool with_don = false) : withDon_(with_don) {}
  Result<AccessUnit> Push(const RtpPacket& pkt);

 private:
  bool withDon_;
  detail::UnitAssembler units_;
};

// True when the payload begins a keyframe: a VPS, SPS or IRAP unit alone,
// first in an AP, or starting a FU.
bool H265PayloadStartsKeyframe(ByteView payload);
// True when the payload carries an IRAP picture (BLA, IDR or CRA): the unit alone, or any
// fragment of its FU.
bool H265PayloadContainsIRAP(ByteView payload);

}  // namespace nvr::codec
