#pragma once

#include <optional>

#include "server/platform/codec/rtp.h"

namespace nvr::codec::detail {

// The codec-independent part of the video depacketisers: collects NAL units
// and fragments into access units, ends a unit at the marker or at a
// timestamp change, and drops a fragment after a sequence gap.
class UnitAssembler {
 public:
  // Called first for every packet; hands out the previous unit when this
  // packet belongs to a new one.
  std::optional<AccessUnit> Begin(const RtpView& pkt);
  Status AddNal(ByteView nal);
  // A fragmented unit: its rebuilt NAL header, then its pieces.
  void StartFragment(ByteView header);
  Status AppendFragment(ByteView piece, bool end);
  bool InFragment() const { return inFragment_; }
  void DropFragment() { inFragment_ = false; }
  // Called last: the unit that this packet completed, the packet's own error,
  // or ErrNeedMorePackets.
  Result<AccessUnit> Finish(const RtpView& pkt, Status st, std::optional<AccessUnit> done);

 private:
  AccessUnit takeUnit();

  AccessUnit au_;
  size_t auBytes_ = 0;
  bool complete_ = false;  // ended by a marker, waiting only to be handed out
  Bytes fragment_;
  bool inFragment_ = false;
  std::optional<uint16_t> lastSeq_;
};

}  // namespace nvr::codec::detail
