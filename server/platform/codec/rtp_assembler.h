#pragma once

#include <optional>

#include "server/platform/codec/rtp.h"

namespace nvr::codec::detail {

// The codec-independent part of the video depacketisers: collects NAL units
// and fragments into access units, ends a unit at the marker or at a
// timestamp change, and drops a fragment after a sequence gap. Payload bytes
// go straight into the buffer the access unit keeps.
class UnitAssembler {
 public:
  // Called first for every packet; hands out the previous unit when this
  // packet belongs to a new one.
  std::optional<AccessUnit> Begin(const RtpPacket& pkt);
  // One whole NAL unit, given as its parts in order.
  Status AddNal(std::initializer_list<ByteView> parts);
  Status AddNal(ByteView nal) { return AddNal({nal}); }
  // A fragmented unit: its rebuilt NAL header, then its pieces.
  void StartFragment(ByteView header);
  Status AppendFragment(ByteView piece, bool end);
  bool InFragment() const { return units_.InUnit(); }
  void DropFragment() { units_.Drop(); }
  // Called last: the unit that this packet completed, the packet's own error,
  // or ErrNeedMorePackets.
  Result<AccessUnit> Finish(const RtpPacket& pkt, Status st, std::optional<AccessUnit> done);

 private:
  AccessUnit takeUnit();
  bool pending() const { return units_.Units() > 0 || units_.InUnit(); }

  NalBufferBuilder units_;
  uint32_t timestamp_ = 0;
  size_t fragmentStart_ = 0;  // bytes before the fragment in progress
  bool complete_ = false;     // ended by a marker, waiting only to be handed out
  std::optional<uint16_t> lastSeq_;
};

}  // namespace nvr::codec::detail
