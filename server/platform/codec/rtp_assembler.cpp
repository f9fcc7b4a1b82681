#include "server/platform/codec/rtp_assembler.h"

namespace nvr::codec::detail {

AccessUnit UnitAssembler::takeUnit() {
  AccessUnit out = std::move(au_);
  au_ = AccessUnit{};
  auBytes_ = 0;
  complete_ = false;
  return out;
}

std::optional<AccessUnit> UnitAssembler::Begin(const RtpView& pkt) {
  bool gap = lastSeq_ && uint16_t(*lastSeq_ + 1) != pkt.sequence_number;
  lastSeq_ = pkt.sequence_number;
  std::optional<AccessUnit> done;
  bool pending = !au_.nal_units.empty() || inFragment_;
  if (complete_ || (pending && pkt.timestamp != au_.timestamp)) {
    inFragment_ = false;
    AccessUnit prev = takeUnit();
    if (!prev.nal_units.empty()) done = std::move(prev);
  }
  if (au_.nal_units.empty() && !inFragment_) au_.timestamp = pkt.timestamp;
  // The rest of a fragmented unit is worthless after a loss.
  if (gap) inFragment_ = false;
  return done;
}

Status UnitAssembler::AddNal(ByteView nal) {
  if (nal.empty()) return Fail("rtp: empty nal unit");
  if (au_.nal_units.size() >= kMaxNalUnitsPerAccessUnit ||
      auBytes_ + nal.size() > kMaxAccessUnitBytes) {
    takeUnit();
    return Fail("rtp: access unit too large");
  }
  au_.nal_units.emplace_back(nal.begin(), nal.end());
  auBytes_ += nal.size();
  return Ok();
}

void UnitAssembler::StartFragment(ByteView header) {
  fragment_.assign(header.begin(), header.end());
  inFragment_ = true;
}

Status UnitAssembler::AppendFragment(ByteView piece, bool end) {
  if (!inFragment_) return Fail("rtp: fragment without start");
  if (fragment_.size() + piece.size() > kMaxAccessUnitBytes) {
    inFragment_ = false;
    return Fail("rtp: fragmented unit too large");
  }
  fragment_.insert(fragment_.end(), piece.begin(), piece.end());
  if (!end) return Ok();
  inFragment_ = false;
  return AddNal(fragment_);
}

Result<AccessUnit> UnitAssembler::Finish(const RtpView& pkt, Status st,
                                         std::optional<AccessUnit> done) {
  if (pkt.marker && !inFragment_ && !au_.nal_units.empty()) complete_ = true;
  if (done) return std::move(*done);
  if (!st) return Fail(st.error());
  if (complete_) return takeUnit();
  return Fail(ErrNeedMorePackets);
}

}  // namespace nvr::codec::detail
