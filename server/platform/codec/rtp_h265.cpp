/*
 * Splits H.265 access units into RTP payloads and rebuilds them, with two-byte NAL headers
 * throughout. Small units are aggregated in order and large ones fragmented; on receipt, each
 * payload becomes calls on the UnitAssembler, between its Begin and Finish. When withDon_ is set,
 * the decoding order numbers are skipped and units are taken in arrival order.
 */
#include "server/platform/codec/rtp_h265.h"

#include <fmt/format.h>

#include <algorithm>

#include "server/platform/codec/h265.h"
#include "server/platform/codec/rtp_payload.h"

namespace nvr::codec {
namespace {

// The six-bit layer id straddles the header: its top bit is the lowest bit of byte 0, the other
// five lead byte 1.
uint8_t layerId(ByteView n) { return uint8_t((n[0] & 0x01) << 5 | n[1] >> 3); }
uint8_t tid(ByteView n) { return n[1] & 0x07; }

void flushRun(std::vector<Bytes>& out, std::vector<ByteView>& run) {
  if (run.empty()) return;
  if (run.size() == 1) {
    out.emplace_back(run[0].begin(), run[0].end());
  } else {
    // Layer and temporal id start at their maximum so that the lowest values in the run win, as
    // the aggregate's header requires. A run with layer 0 and temporal field 1 gives the header
    // 0x60 0x01.
    uint8_t f = 0, layer = 0x3F, t = 0x07;
    size_t size = 2;
    for (ByteView n : run) {
      f |= n[0] & 0x80;
      layer = std::min(layer, layerId(n));
      t = std::min(t, tid(n));
      size += 2 + n.size();
    }
    Bytes p;
    p.reserve(size);
    p.push_back(f | kH265AP << 1 | layer >> 5);
    p.push_back(uint8_t(layer << 3) | t);
    detail::AppendAggregated(p, run);
    out.push_back(std::move(p));
  }
  run.clear();
}

bool isKeyType(uint8_t t) { return t == kH265VPS || t == kH265SPS || (t >= 16 && t <= 21); }

}  // namespace

std::vector<Bytes> H265Payloader::Payload(uint16_t mtu, NalViews nal_units) {
  std::vector<Bytes> out;
  // A fragment needs three header bytes and at least one byte of data.
  if (mtu < 4) return out;
  std::vector<ByteView> run;
  size_t runSize = 2;  // AP PayloadHdr
  for (ByteView nal : nal_units) {
    if (nal.size() < 2) continue;
    if (nal.size() <= mtu) {
      if (!run.empty() && runSize + 2 + nal.size() > mtu) {
        flushRun(out, run);
        runSize = 2;
      }
      run.push_back(nal);
      runSize += 2 + nal.size();
      continue;
    }
    flushRun(out, run);
    runSize = 2;
    // The mask 0x81 keeps the F bit and the top layer bit while the type becomes 49: a unit
    // starting 0x26 0x01 gets the payload header 0x62 0x01.
    const uint8_t payloadHeader[] = {uint8_t((nal[0] & 0x81) | kH265FU << 1), nal[1]};
    detail::AppendFragments(out, nal, 2, payloadHeader, H265NalTypeOf(nal), mtu);
  }
  flushRun(out, run);
  return out;
}

Result<AccessUnit> H265Depacketizer::Push(const RtpPacket& pkt) {
  std::optional<AccessUnit> done = units_.Begin(pkt);
  Status st = Ok();
  ByteView p = pkt.payload;
  const size_t don = withDon_ ? 2 : 0;
  uint8_t type = H265NalTypeOf(p);
  // This minimum also covers the read of the FU header at p[2] below.
  if (p.size() < 3) {
    st = Fail("h265 rtp: short payload");
  } else if (type <= 47) {
    if (don == 0) {
      st = units_.AddNal(p);
    } else if (p.size() < 2 + don + 1) {
      st = Fail("h265 rtp: short single nal unit");
    } else {
      // The order number sits between the NAL header and the body, so the unit is joined from the
      // parts around it.
      st = units_.AddNal({p.first(2), p.subspan(2 + don)});
    }
  } else if (type == kH265AP) {
    std::vector<ByteView> parts;
    size_t pos = 2;
    for (bool first = true; pos < p.size(); first = false) {
      // The first unit has a two-byte order number and later ones a one-byte difference. With
      // them, the first size is at offset 4; after a 10-byte unit the next difference is at 16 and
      // its size at 17.
      size_t skip = withDon_ ? (first ? 2 : 1) : 0;
      if (p.size() - pos < skip + 2) {
        st = Fail("h265 rtp: truncated AP");
        break;
      }
      pos += skip;
      size_t n = size_t(p[pos]) << 8 | p[pos + 1];
      pos += 2;
      // A unit shorter than its two-byte header is refused. No unit is added until all sizes have
      // passed.
      if (n < 2 || n > p.size() - pos) {
        st = Fail("h265 rtp: bad AP size");
        break;
      }
      parts.push_back(p.subspan(pos, n));
      pos += n;
    }
    if (st && parts.empty()) st = Fail("h265 rtp: empty AP");
    for (size_t i = 0; st && i < parts.size(); ++i) st = units_.AddNal(parts[i]);
  } else if (type == kH265FU) {
    bool start = p[2] & 0x80, end = p[2] & 0x40;
    // Only the starting piece carries an order number.
    size_t head = 3 + (start ? don : 0);
    if (p.size() <= head) {
      units_.DropFragment();
      st = Fail("h265 rtp: short FU");
    } else {
      if (start) {
        // Reverses the packetiser's header change: 0x62 with FU header 0x93 gives type 19 and so
        // the first byte 0x26.
        const uint8_t header[2] = {uint8_t((p[0] & 0x81) | (p[2] & 0x3F) << 1), p[1]};
        units_.StartFragment(header);
      }
      st = units_.AppendFragment(p.subspan(head), end);
    }
  } else if (type == kH265PACI) {
    st = Fail("h265 rtp: PACI packets are not supported");
  } else {
    st = Fail(fmt::format("h265 rtp: unsupported packet type {}", type));
  }
  return units_.Finish(pkt, std::move(st), std::move(done));
}

bool H265PayloadStartsKeyframe(ByteView p) {
  uint8_t type = H265NalTypeOf(p);
  if (type == kH265AP) {
    // Only the first unit is examined. Its header is at offset 4, after the payload header and the
    // size, when the aggregate carries no order numbers.
    return p.size() >= 6 && isKeyType(H265NalTypeOf(p.subspan(4)));
  }
  if (type == kH265FU) return p.size() >= 3 && (p[2] & 0x80) && isKeyType(p[2] & 0x3F);
  return isKeyType(type);
}

bool H265PayloadContainsIRAP(ByteView p) {
  if (p.empty()) return false;
  auto irap = [](uint8_t t) { return t >= 16 && t <= 21; };
  uint8_t type = (p[0] >> 1) & 0x3F;
  if (irap(type)) return true;
  // The FU header repeats the type in each piece, so middle and last pieces count here, unlike in
  // H265PayloadStartsKeyframe.
  return type == kH265FU && p.size() > 2 && irap(p[2] & 0x3F);
}

}  // namespace nvr::codec
