/*
 * Collects the NAL units of one access unit across packets and decides when it is handed out. For
 * each packet the order is Begin, then AddNal or the fragment calls, then Finish: Begin moves the
 * previous unit out before new bytes go in, and Finish picks the one result to return.
 */
#include "server/platform/codec/rtp_assembler.h"

namespace nvr::codec::detail {

AccessUnit UnitAssembler::takeUnit() {
  AccessUnit out{timestamp_, units_.Take()};
  complete_ = false;
  return out;
}

std::optional<AccessUnit> UnitAssembler::Begin(const RtpPacket& pkt) {
  // The 16-bit cast makes 0 the successor of 65535; the first packet is never a gap.
  bool gap = lastSeq_ && uint16_t(*lastSeq_ + 1) != pkt.sequence_number;
  lastSeq_ = pkt.sequence_number;
  std::optional<AccessUnit> done;
  if (complete_ || (pending() && pkt.timestamp != timestamp_)) {
    AccessUnit prev = takeUnit();  // an unfinished fragment is dropped
    if (!prev.nal_units.empty()) done = std::move(prev);
  }
  if (!pending()) timestamp_ = pkt.timestamp;
  // The rest of a fragmented unit is worthless after a loss.
  if (gap) units_.Drop();
  return done;
}

Status UnitAssembler::AddNal(std::initializer_list<ByteView> parts) {
  size_t n = 0;
  for (ByteView p : parts) n += p.size();
  if (n == 0) return Fail("rtp: empty nal unit");
  // A whole unit between the pieces of a fragmented one means pieces were lost.
  units_.Drop();
  // The limits are checked before anything is appended. Going over discards the whole access unit
  // gathered so far, not just this NAL unit.
  if (units_.Units() >= kMaxNalUnitsPerAccessUnit || units_.ByteCount() + n > kMaxAccessUnitBytes) {
    takeUnit();
    return Fail("rtp: access unit too large");
  }
  units_.Begin();
  for (ByteView p : parts) units_.Append(p);
  units_.End();
  return Ok();
}

void UnitAssembler::StartFragment(ByteView header) {
  units_.Begin();
  fragmentStart_ = units_.ByteCount();
  units_.Append(header);
}

Status UnitAssembler::AppendFragment(ByteView piece, bool end) {
  if (!units_.InUnit()) return Fail("rtp: fragment without start");
  // A fragment too large by itself is dropped alone and the units before it stay; the next check,
  // on the total, discards everything.
  if (units_.ByteCount() - fragmentStart_ + piece.size() > kMaxAccessUnitBytes) {
    units_.Drop();
    return Fail("rtp: fragmented unit too large");
  }
  if (units_.ByteCount() + piece.size() > kMaxAccessUnitBytes ||
      (end && units_.Units() >= kMaxNalUnitsPerAccessUnit)) {
    takeUnit();
    return Fail("rtp: access unit too large");
  }
  units_.Append(piece);
  if (end) units_.End();
  return Ok();
}

Result<AccessUnit> UnitAssembler::Finish(const RtpPacket& pkt, Status st,
                                         std::optional<AccessUnit> done) {
  // A marker does not complete the unit while a fragment is open or when nothing was collected.
  if (pkt.marker && !units_.InUnit() && units_.Units() > 0) complete_ = true;
  // The earlier unit goes out ahead of this packet's own error. If this packet completed a unit
  // too, complete_ holds it for the next Begin.
  if (done) return std::move(*done);
  if (!st) return Fail(st.error());
  if (complete_) return takeUnit();
  return Fail(ErrNeedMorePackets);
}

}  // namespace nvr::codec::detail
