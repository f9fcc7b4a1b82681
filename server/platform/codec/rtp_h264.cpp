/*
 * Splits H.264 access units into RTP payloads and rebuilds them. The packetiser gathers small NAL
 * units in a run and flushes it before a large unit is fragmented, so units keep their order. The
 * depacketiser turns each payload into calls on its UnitAssembler, which holds all state between
 * packets. The keyframe tests look at a single payload and keep no state.
 */
#include "server/platform/codec/rtp_h264.h"

#include <fmt/format.h>

#include <algorithm>

#include "server/platform/codec/h264.h"
#include "server/platform/codec/rtp_payload.h"

namespace nvr::codec {
namespace {

// Emits the pending run: one unit alone, or a STAP-A of several.
void flushRun(std::vector<Bytes>& out, std::vector<ByteView>& run) {
  if (run.empty()) return;
  if (run.size() == 1) {
    out.emplace_back(run[0].begin(), run[0].end());
  } else {
    // The shared header takes the highest NRI of the run, and its F bit is set when any unit has
    // it set.
    uint8_t nri = 0, f = 0;
    size_t size = 1;
    for (ByteView n : run) {
      nri = std::max<uint8_t>(nri, n[0] & 0x60);
      f |= n[0] & 0x80;
      size += 2 + n.size();
    }
    Bytes p;
    p.reserve(size);
    p.push_back(f | nri | kH264STAPA);
    detail::AppendAggregated(p, run);
    out.push_back(std::move(p));
  }
  run.clear();
}

// A unit of size 0 is skipped; a truncated one ends the walk.
bool stapAHolds(ByteView p, uint8_t type) {
  size_t at = 1;
  while (at + 2 <= p.size()) {
    size_t size = (size_t{p[at]} << 8) | p[at + 1];
    at += 2;
    if (size == 0) continue;
    if (at + size > p.size()) return false;
    if ((p[at] & 0x1F) == type) return true;
    at += size;
  }
  return false;
}

}  // namespace

std::vector<Bytes> H264Payloader::Payload(uint16_t mtu, NalViews nal_units) {
  std::vector<Bytes> out;
  // An FU-A payload needs two header bytes and at least one byte of data.
  if (mtu < 3) return out;
  std::vector<ByteView> run;
  size_t runSize = 1;  // STAP-A header
  for (ByteView nal : nal_units) {
    if (nal.empty()) continue;
    if (nal.size() <= mtu) {
      // Each unit costs two size bytes: units of 20 and 8 bytes make 1 + 22 + 10 = 33. An empty
      // run takes any unit up to the full MTU, because a lone unit is sent without that overhead.
      if (!run.empty() && runSize + 2 + nal.size() > mtu) {
        flushRun(out, run);
        runSize = 1;
      }
      run.push_back(nal);
      runSize += 2 + nal.size();
      continue;
    }
    flushRun(out, run);
    runSize = 1;
    // The indicator keeps the F and NRI bits. The original type is passed on separately, and the
    // NAL header byte is left out of the pieces because the receiver rebuilds it.
    const uint8_t indicator[] = {uint8_t((nal[0] & 0xE0) | kH264FUA)};
    detail::AppendFragments(out, nal, 1, indicator, nal[0] & 0x1F, mtu);
  }
  flushRun(out, run);
  return out;
}

Result<AccessUnit> H264Depacketizer::Push(const RtpPacket& pkt) {
  std::optional<AccessUnit> done = units_.Begin(pkt);
  Status st = Ok();
  ByteView p = pkt.payload;
  uint8_t type = p.empty() ? 0 : p[0] & 0x1F;
  if (p.empty()) {
    st = Fail("h264 rtp: empty payload");
  } else if (type >= 1 && type <= 23) {
    st = units_.AddNal(p);
  } else if (type == kH264STAPA) {
    // Validate every size before taking any unit, so a bad packet adds nothing.
    std::vector<ByteView> parts;
    for (size_t pos = 1; pos < p.size();) {
      if (p.size() - pos < 2) {
        st = Fail("h264 rtp: truncated STAP-A");
        break;
      }
      size_t n = size_t(p[pos]) << 8 | p[pos + 1];
      pos += 2;
      if (n == 0 || n > p.size() - pos) {
        st = Fail("h264 rtp: bad STAP-A size");
        break;
      }
      parts.push_back(p.subspan(pos, n));
      pos += n;
    }
    if (st && parts.empty()) st = Fail("h264 rtp: empty STAP-A");
    for (size_t i = 0; st && i < parts.size(); ++i) st = units_.AddNal(parts[i]);
  } else if (type == kH264FUA) {
    // Losing this piece would leave a hole in the unit, so the fragment in progress is dropped
    // too.
    if (p.size() < 3) {
      units_.DropFragment();
      st = Fail("h264 rtp: short FU-A");
    } else {
      if (p[1] & 0x80) {
        // F and NRI come from the indicator and the type from the FU header: 0x7C and 0x85 give
        // 0x65, an IDR slice.
        const uint8_t header = (p[0] & 0xE0) | (p[1] & 0x1F);
        units_.StartFragment(ByteView(&header, 1));
      }
      // A piece without the start bit relies on AppendFragment to fail when no fragment is open.
      st = units_.AppendFragment(p.subspan(2), p[1] & 0x40);
    }
  } else {
    st = Fail(fmt::format("h264 rtp: unsupported packet type {}", type));
  }
  // Finish runs after errors too, so a unit that Begin handed out is still returned.
  return units_.Finish(pkt, std::move(st), std::move(done));
}

bool H264PayloadContainsIDR(ByteView p) {
  if (p.empty()) return false;
  uint8_t type = p[0] & 0x1F;
  if (type == kH264IDR) return true;
  // Only the piece with the start bit counts; later pieces of the same IDR slice give false.
  if (type == kH264FUA) return p.size() > 1 && (p[1] & 0x80) != 0 && (p[1] & 0x1F) == kH264IDR;
  if (type == kH264STAPA) return stapAHolds(p, kH264IDR);
  return false;
}

bool H264PayloadStartsKeyframe(ByteView p) {
  if (H264PayloadContainsIDR(p)) return true;
  if (p.empty()) return false;
  uint8_t type = p[0] & 0x1F;
  return type == kH264SPS || (type == kH264STAPA && stapAHolds(p, kH264SPS));
}

}  // namespace nvr::codec
