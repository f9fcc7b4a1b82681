/*
 * Works out a decode timestamp for an access unit from its PTS and the picture order count in its
 * first slice header. Extract stores the unit's parameter sets by id, follows the slice's PPS id
 * to an SPS, then passes the POC LSB to PocTimeline::Poc and the full POC to PocTimeline::Next.
 * Poc must run before Next, because both test started_ and Next sets it. Parameter sets and
 * timeline persist between calls, so units have to come in decode order.
 */
#include "server/platform/codec/dts.h"

#include <algorithm>

namespace nvr::codec {
namespace detail {

void PocTimeline::Reset(uint32_t reorder, int64_t firstInterval, bool pocStepOne) {
  *this = PocTimeline{};
  // The depth is read from the bitstream; the cap bounds the first picture's lead in Next, at 16 *
  // 3000 = 48000 ticks with the default interval.
  reorder_ = std::min<uint32_t>(reorder, 16);
  firstInterval_ = firstInterval > 0 ? firstInterval : 3000;
  step_ = pocStepOne ? 1 : 2;
}

int64_t PocTimeline::Poc(uint32_t lsb, uint32_t maxLsb, bool isReference, bool restart) {
  int64_t msb = 0;
  if (!restart && started_) {
    msb = prevRefMsb_;
    // With maxLsb 16 and a previous reference LSB of 14, LSB 2 lies 12 back, so it has wrapped and
    // the POC is 16 + 2 = 18. A distance of exactly half the range counts as a forward wrap.
    if (lsb < prevRefLsb_ && prevRefLsb_ - lsb >= maxLsb / 2) {
      msb += maxLsb;
    } else if (lsb > prevRefLsb_ && lsb - prevRefLsb_ > maxLsb / 2) {
      msb -= maxLsb;
    }
  }
  // Other pictures leave the anchor alone, so losing a non-reference picture can't shift the MSB
  // of later ones.
  if (isReference || restart || !started_) {
    prevRefMsb_ = msb;
    prevRefLsb_ = lsb;
  }
  return msb + lsb;
}

int64_t PocTimeline::Next(int64_t poc, bool restart, int64_t pts) {
  if (restart || !started_) {
    basePoc_ = poc;
    n_ = 0;
  }
  int64_t rel = poc - basePoc_;
  // One odd distance shows that the stream counts frames by 1 rather than 2; the step then stays 1
  // until Reset.
  if (rel % 2 != 0) step_ = 1;
  int64_t k = rel / step_ - n_;
  int64_t r = reorder_;
  int64_t dts;
  if (!started_) {
    dts = pts - r * firstInterval_;
  } else if (k < -r) {
    // The stream reorders deeper than announced.
    reorder_ = static_cast<uint32_t>(std::min<int64_t>(-k, 16));
    // The divisor k + r + 1 would be zero or negative here, so DTS moves by one tick. With r = 0
    // and k = -1, the depth becomes 1 for later pictures.
    dts = prevDts_ + 1;
  } else {
    // PTS lies k + r + 1 frame intervals after the previous DTS. With r = 1, k = 1, prevDts_ =
    // -3000 and pts = 6000, DTS is -3000 + 9000 / 3 = 0.
    dts = prevDts_ + (pts - prevDts_) / (k + r + 1);
  }
  dts = std::min(dts, pts);
  // Applied last, so a strictly rising DTS wins over DTS <= PTS: prevDts_ 3000 with pts 2000 gives
  // 3001.
  if (started_) dts = std::max(dts, prevDts_ + 1);
  started_ = true;
  prevDts_ = dts;
  ++n_;
  return dts;
}

}  // namespace detail

namespace {

template <class T, size_t N>
bool storeParam(std::array<Bytes, N>& bytes, std::array<std::optional<T>, N>& slots, uint32_t id,
                ByteView nal, const T& parsed) {
  if (id >= N) return false;
  // Must be worked out before the bytes are overwritten. An SPS repeated unchanged gives false,
  // which keeps the caller from resetting a running timeline.
  bool changed = !slots[id] || !std::ranges::equal(bytes[id], nal);
  bytes[id].assign(nal.begin(), nal.end());
  slots[id] = parsed;
  return changed;
}

}  // namespace

Result<int64_t> H264DtsExtractor::Extract(NalViews nal_units, int64_t pts) {
  ByteView slice;
  for (ByteView nal : nal_units) {
    uint8_t type = H264NalTypeOf(nal);
    if (type == kH264SPS) {
      auto sps = ParseH264SPS(nal);
      if (!sps) return Fail(Wrap("extract dts", sps.error()));
      if (storeParam(spsBytes_, sps_, sps->sps_id, nal, *sps)) {
        // With 1001 units and a time_scale of 60000 this becomes 180000 * 1001 / 60000 = 3003; a
        // result of 0 is replaced by 3000 in Reset.
        int64_t interval = 3000;
        if (sps->num_units_in_tick && sps->time_scale && *sps->time_scale > 0) {
          // time_scale counts fields: one frame lasts two ticks.
          interval = int64_t{90000} * 2 * *sps->num_units_in_tick / *sps->time_scale;
        }
        // An unknown depth starts at 0, and Next raises it once a picture proves to need more.
        timeline_.Reset(sps->max_num_reorder_frames.value_or(0), interval, false);
      }
    } else if (type == kH264PPS) {
      auto pps = ParseH264PPS(nal);
      if (!pps) return Fail(Wrap("extract dts", pps.error()));
      pps_[pps->pps_id] = *pps;
    } else if ((type == kH264NonIDR || type == kH264IDR) && slice.empty()) {
      slice = nal;
    }
  }
  if (slice.empty()) return Fail("extract dts: no slice");
  // The fields read fit well inside the first 32 bytes of the header.
  std::array<uint8_t, 32> rbsp;
  BitReader br(ByteView(rbsp.data(), Unescape(slice.subspan(1), rbsp)));
  br.UE();  // first_mb_in_slice
  br.UE();  // slice_type
  uint32_t ppsId = br.UE();
  if (!br.Ok() || ppsId > 255 || !pps_[ppsId]) return Fail("extract dts: no pps");
  const auto& sps = sps_[pps_[ppsId]->sps_id];
  if (!sps) return Fail("extract dts: no sps");
  if (sps->pic_order_cnt_type == 1) return Fail("extract dts: pic_order_cnt_type 1");
  // In field-capable streams a field_pic_flag follows frame_num, which would shift the reads
  // below.
  if (!sps->frame_mbs_only) return Fail("extract dts: field coding");
  if (sps->pic_order_cnt_type == 2) return pts;  // output order is decode order

  bool idr = H264NalTypeOf(slice) == kH264IDR;
  if (sps->separate_colour_plane) br.U(2);
  br.U(sps->log2_max_frame_num);  // frame_num
  if (idr) br.UE();               // idr_pic_id
  uint32_t lsb = br.U(sps->log2_max_poc_lsb);
  if (!br.Ok()) return Fail("extract dts: truncated slice header");
  bool reference = (slice[0] & 0x60) != 0;
  int64_t poc = timeline_.Poc(lsb, 1u << sps->log2_max_poc_lsb, reference, idr);
  return timeline_.Next(poc, idr, pts);
}

Result<int64_t> H265DtsExtractor::Extract(NalViews nal_units, int64_t pts) {
  ByteView slice;
  for (ByteView nal : nal_units) {
    if (nal.size() < 2) continue;
    uint8_t type = H265NalTypeOf(nal);
    if (type == kH265VPS) {
      auto vps = ParseH265VPS(nal);
      if (!vps) return Fail(Wrap("extract dts", vps.error()));
      // Fallback for an SPS without timing. The parser sets units and scale together and non-zero,
      // so testing one is enough.
      if (vps->time_scale) interval_ = int64_t{90000} * *vps->num_units_in_tick / *vps->time_scale;
    } else if (type == kH265SPS) {
      auto sps = ParseH265SPS(nal);
      if (!sps) return Fail(Wrap("extract dts", sps.error()));
      // H.265 numbers pictures, not fields: its POC step is 1 from the start.
      if (storeParam(spsBytes_, sps_, sps->sps_id, nal, *sps)) {
        int64_t interval = interval_;
        if (sps->time_scale) interval = int64_t{90000} * *sps->num_units_in_tick / *sps->time_scale;
        timeline_.Reset(sps->max_num_reorder_pics, interval, true);
      }
    } else if (type == kH265PPS) {
      auto pps = ParseH265PPS(nal);
      if (!pps) return Fail(Wrap("extract dts", pps.error()));
      pps_[pps->pps_id] = *pps;
    } else if (type < 32 && slice.empty()) {
      slice = nal;
    }
  }
  if (slice.empty()) return Fail("extract dts: no slice");
  const uint8_t type = H265NalTypeOf(slice);
  // The fields read fit well inside the first 32 bytes of the header.
  std::array<uint8_t, 32> rbsp;
  BitReader br(ByteView(rbsp.data(), Unescape(slice.subspan(2), rbsp)));
  bool first = br.Flag();
  if (type >= 16 && type <= 23) br.Flag();  // no_output_of_prior_pics_flag
  uint32_t ppsId = br.UE();
  if (!br.Ok() || ppsId > 63 || !pps_[ppsId]) return Fail("extract dts: no pps");
  // Only the first slice segment has its slice_type fields right after the PPS id; later ones put
  // a segment address in between.
  if (!first) return Fail("extract dts: access unit starts with a dependent slice");
  const H265PPS& pps = *pps_[ppsId];
  const auto& sps = sps_[pps.sps_id];
  if (!sps) return Fail("extract dts: no sps");
  br.Skip(pps.num_extra_slice_header_bits);
  br.UE();                                  // slice_type
  if (pps.output_flag_present) br.Flag();   // pic_output_flag
  if (sps->separate_colour_plane) br.U(2);  // colour_plane_id
  bool idr = type == kH265IDR_W_RADL || type == kH265IDR_N_LP;
  uint32_t lsb = idr ? 0 : br.U(sps->log2_max_poc_lsb);
  if (!br.Ok()) return Fail("extract dts: truncated slice header");

  // IDR and BLA pictures start a new POC sequence; so does any IRAP that
  // opens the stream.
  bool restart =
      idr || (type >= 16 && type <= 18) || (type >= 16 && type <= 23 && !timeline_.Started());
  // A zero in these three bits wraps to 255 and so counts as non-reference.
  uint8_t temporalId = (slice[1] & 0x07) - 1;
  bool subLayerNonRef = type <= 14 && type % 2 == 0;
  bool radlOrRasl = type >= 6 && type <= 9;
  bool reference = temporalId == 0 && !subLayerNonRef && !radlOrRasl;
  int64_t poc = timeline_.Poc(lsb, 1u << sps->log2_max_poc_lsb, reference, restart);
  return timeline_.Next(poc, restart, pts);
}

}  // namespace nvr::codec
