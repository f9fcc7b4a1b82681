/*
 * Turns H.265 video, sequence and picture parameter sets into structs with picture size, POC
 * layout, reorder depth and timing, and builds the hev1 codec string. Each parser drops the
 * two-byte NAL header, unescapes and reads in bitstream order, so the skip helpers must consume
 * exactly the bits their syntax takes. Timing is optional: units and scale are set together and
 * non-zero or left empty, and the DTS extractor divides by the scale on that basis. Other
 * truncated or out-of-range fields mostly reject the set.
 */
#include "server/platform/codec/h265.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace nvr::codec {
namespace {

H265ProfileTierLevel readGeneralPtl(BitReader& br) {
  H265ProfileTierLevel p;
  p.profile_space = br.U(2);
  p.tier_flag = br.Flag();
  p.profile_idc = br.U(5);
  p.compatibility_flags = br.U(32);
  for (auto& b : p.constraint_bytes) b = br.U(8);
  p.level_idc = br.U(8);
  return p;
}

// profile_tier_level(1, max_sub_layers_minus1)
H265ProfileTierLevel readPtl(BitReader& br, uint32_t max_sub_layers_minus1) {
  H265ProfileTierLevel p = readGeneralPtl(br);
  // Callers reject a max_sub_layers_minus1 above 6 first, which keeps the indexes inside these
  // arrays.
  bool profile_present[8] = {}, level_present[8] = {};
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    profile_present[i] = br.Flag();
    level_present[i] = br.Flag();
  }
  if (max_sub_layers_minus1 > 0) {
    // Padding that fills the flag pairs up to eight: for 2 sub-layers below the top, 2 pairs of
    // flags and 6 pairs of padding make 16 bits.
    for (uint32_t i = max_sub_layers_minus1; i < 8; ++i) br.U(2);
  }
  // A second pass, because all presence flags come before the first sub-layer's data. The profile
  // part is 2 + 1 + 5 + 32 + 48 = 88 bits, the level 8.
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    if (profile_present[i]) br.Skip(88);
    if (level_present[i]) br.Skip(8);
  }
  return p;
}

void skipScalingListData(BitReader& br) {
  for (int sizeId = 0; sizeId < 4; ++sizeId) {
    // The largest size codes only matrices 0 and 3, hence the step of 3.
    for (int matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
      if (!br.Flag()) {  // scaling_list_pred_mode_flag
        br.UE();         // scaling_list_pred_matrix_id_delta
        continue;
      }
      // Gives 16, 64, 64 and 64 coefficients for sizeId 0 to 3; the two larger sizes code an 8x8
      // grid plus a separate DC value.
      int coefs = std::min(64, 1 << (4 + (sizeId << 1)));
      if (sizeId > 1) br.SE();  // scaling_list_dc_coef_minus8
      for (int i = 0; i < coefs && br.Ok(); ++i) br.SE();
    }
  }
}

// st_ref_pic_set(idx) as it appears in an SPS; numDeltaPocs holds the sets before it.
bool skipShortTermRefPicSet(BitReader& br, uint32_t idx, std::vector<uint32_t>& numDeltaPocs) {
  // The first set has nothing to be predicted from, so its flag isn't coded and must not be read.
  bool inter = idx != 0 && br.Flag();
  uint32_t count = 0;
  if (inter) {
    br.Flag();  // delta_rps_sign
    br.UE();    // abs_delta_rps_minus1
    // Inclusive, as the reference set itself adds one entry: a previous count of 3 means 4 entries
    // here. In an SPS the reference is the set just before this one.
    for (uint32_t j = 0; j <= numDeltaPocs[idx - 1] && br.Ok(); ++j) {
      bool used = br.Flag();
      // The second flag is coded only when the first is 0, so the short circuit decides how many
      // bits are read.
      bool useDelta = used || br.Flag();
      if (useDelta) ++count;
    }
  } else {
    uint32_t neg = br.UE(), pos = br.UE();
    // Keeps neg + pos from wrapping and the loop at 32 entries or fewer.
    if (neg > 16 || pos > 16) return false;
    for (uint32_t j = 0; j < neg + pos && br.Ok(); ++j) {
      br.UE();    // delta_poc_minus1
      br.Flag();  // used_by_curr_pic_flag
    }
    count = neg + pos;
  }
  numDeltaPocs.push_back(count);
  // The limit also bounds the loop of the next set, which may be predicted from this count.
  return br.Ok() && count <= 32;
}

// The SPS fields after the sub-layer ordering info, up to the VUI timing.
void readTiming(BitReader& br, H265SPS& s) {
  for (int i = 0; i < 6; ++i) br.UE();  // coding and transform block sizes, hierarchy depths
  // The second flag exists only if the first is set; without it the default lists apply and no
  // data follows.
  if (br.Flag() && br.Flag()) skipScalingListData(br);
  br.Flag();        // amp_enabled_flag
  br.Flag();        // sample_adaptive_offset_enabled_flag
  if (br.Flag()) {  // pcm_enabled_flag
    br.U(8);
    br.UE();
    br.UE();
    br.Flag();
  }
  uint32_t sets = br.UE();
  if (!br.Ok() || sets > 64) return;
  std::vector<uint32_t> numDeltaPocs;
  for (uint32_t i = 0; i < sets; ++i) {
    if (!skipShortTermRefPicSet(br, i, numDeltaPocs)) return;
  }
  if (br.Flag()) {  // long_term_ref_pics_present_flag
    uint32_t n = br.UE();
    if (n > 32) return;
    // Each entry is a POC LSB plus one flag: 2 entries with 8-bit LSBs take 2 * 9 = 18 bits.
    br.Skip(size_t{n} * (s.log2_max_poc_lsb + 1));
  }
  br.Flag();                                     // sps_temporal_mvp_enabled_flag
  br.Flag();                                     // strong_intra_smoothing_enabled_flag
  if (!br.Flag()) return;                        // vui_parameters_present_flag
  if (br.Flag() && br.U(8) == 255) br.Skip(32);  // aspect ratio
  if (br.Flag()) br.Flag();                      // overscan
  if (br.Flag()) {                               // video signal type
    br.U(4);
    if (br.Flag()) br.Skip(24);
  }
  if (br.Flag()) {  // chroma location
    br.UE();
    br.UE();
  }
  br.U(3);          // neutral_chroma_indication, field_seq, frame_field_info_present
  if (br.Flag()) {  // default display window
    for (int i = 0; i < 4; ++i) br.UE();
  }
  if (br.Flag()) {  // vui_timing_info_present_flag
    uint32_t units = br.U(32), scale = br.U(32);
    if (br.Ok() && units > 0 && scale > 0) {
      s.num_units_in_tick = units;
      s.time_scale = scale;
    }
  }
}

}  // namespace

Result<H265VPS> ParseH265VPS(ByteView nal) {
  if (nal.size() < 3 || H265NalTypeOf(nal) != kH265VPS) return Fail("h265 vps: too short");
  Bytes rbsp = Unescape(nal.subspan(2));
  BitReader br(rbsp);
  H265VPS v;
  v.vps_id = br.U(4);
  br.U(2);  // base layer internal and available flags
  br.U(6);  // vps_max_layers_minus1
  uint32_t sub_minus1 = br.U(3);
  if (sub_minus1 > 6) return Fail("h265 vps: bad sub-layer count");
  v.max_sub_layers = sub_minus1 + 1;
  v.temporal_id_nesting = br.Flag();
  br.U(16);  // vps_reserved_0xffff_16bits
  v.ptl = readPtl(br, sub_minus1);
  if (!br.Ok()) return Fail("h265 vps: truncated");
  bool ordering_all = br.Flag();
  // With the flag clear, values are coded once, for the highest sub-layer, so the loop runs a
  // single time.
  for (uint32_t i = ordering_all ? 0 : sub_minus1; i <= sub_minus1; ++i) {
    br.UE();  // vps_max_dec_pic_buffering_minus1
    br.UE();  // vps_max_num_reorder_pics
    br.UE();  // vps_max_latency_increase_plus1
  }
  uint32_t max_layer_id = br.U(6);
  uint32_t layer_sets = br.UE() + 1;
  if (!br.Ok() || layer_sets > 1024) return v;  // the timing info is optional
  // Layer set 0 is implied and not coded; each further set has one bit per layer id from 0 to
  // max_layer_id.
  br.Skip(size_t{layer_sets - 1} * (max_layer_id + 1));
  if (br.Flag()) {  // vps_timing_info_present_flag
    uint32_t units = br.U(32), scale = br.U(32);
    if (br.Ok() && units > 0 && scale > 0) {
      v.num_units_in_tick = units;
      v.time_scale = scale;
    }
  }
  return v;
}

Result<H265SPS> ParseH265SPS(ByteView nal) {
  if (nal.size() < 3 || H265NalTypeOf(nal) != kH265SPS) return Fail("h265 sps: too short");
  Bytes rbsp = Unescape(nal.subspan(2));
  BitReader br(rbsp);
  H265SPS s;
  s.vps_id = br.U(4);
  uint32_t sub_minus1 = br.U(3);
  if (sub_minus1 > 6) return Fail("h265 sps: bad sub-layer count");
  s.max_sub_layers = sub_minus1 + 1;
  s.temporal_id_nesting = br.Flag();
  s.ptl = readPtl(br, sub_minus1);
  s.sps_id = br.UE();
  if (s.sps_id > 15) return Fail("h265 sps: bad sps id");
  s.chroma_format_idc = br.UE();
  if (s.chroma_format_idc > 3) return Fail("h265 sps: bad chroma format");
  if (s.chroma_format_idc == 3) s.separate_colour_plane = br.Flag();
  s.pic_width = br.UE();
  s.pic_height = br.UE();
  if (br.Flag()) {  // conformance_window_flag
    s.conf_left = br.UE();
    s.conf_right = br.UE();
    s.conf_top = br.UE();
    s.conf_bottom = br.UE();
  }
  s.bit_depth_luma = br.UE() + 8;
  s.bit_depth_chroma = br.UE() + 8;
  s.log2_max_poc_lsb = br.UE() + 4;
  if (s.log2_max_poc_lsb > 16) return Fail("h265 sps: bad log2_max_pic_order_cnt_lsb");
  bool ordering_all = br.Flag();
  // Each pass overwrites the last, which leaves the values of the highest sub-layer, those that
  // hold for the whole stream.
  for (uint32_t i = ordering_all ? 0 : sub_minus1; i <= sub_minus1; ++i) {
    s.max_dec_pic_buffering = br.UE() + 1;
    s.max_num_reorder_pics = br.UE();
    br.UE();  // sps_max_latency_increase_plus1
  }
  if (!br.Ok()) return Fail("h265 sps: truncated");
  // Past here everything is optional to us: a failure only loses the timing.
  {
    // Works on a copy, so running out of data in there leaves br and the fields already read as
    // they are.
    BitReader rest = br;
    readTiming(rest, s);
  }

  uint32_t chroma = s.separate_colour_plane ? 0 : s.chroma_format_idc;
  uint64_t sub_w = (chroma == 1 || chroma == 2) ? 2 : 1;
  uint64_t sub_h = chroma == 1 ? 2 : 1;
  // Window offsets count chroma samples: a 4:2:0 picture 1088 lines high with conf_bottom 4 loses
  // 2 * 4 = 8 and shows 1080.
  uint64_t cx = sub_w * (uint64_t{s.conf_left} + s.conf_right);
  uint64_t cy = sub_h * (uint64_t{s.conf_top} + s.conf_bottom);
  if (s.pic_width == 0 || s.pic_height == 0 || s.pic_width > 16888 || s.pic_height > 16888 ||
      cx >= s.pic_width || cy >= s.pic_height) {
    return Fail("h265 sps: bad picture size");
  }
  s.width = static_cast<uint32_t>(s.pic_width - cx);
  s.height = static_cast<uint32_t>(s.pic_height - cy);
  return s;
}

Result<H265PPS> ParseH265PPS(ByteView nal) {
  if (nal.size() < 3 || H265NalTypeOf(nal) != kH265PPS) return Fail("h265 pps: too short");
  // The fields wanted sit at the very start of the PPS, so a short prefix will do.
  Bytes rbsp = Unescape(nal.subspan(2), 16);
  BitReader br(rbsp);
  H265PPS p;
  p.pps_id = br.UE();
  p.sps_id = br.UE();
  p.dependent_slice_segments_enabled = br.Flag();
  p.output_flag_present = br.Flag();
  p.num_extra_slice_header_bits = br.U(3);
  if (!br.Ok() || p.pps_id > 63 || p.sps_id > 15) return Fail("h265 pps: malformed");
  return p;
}

std::string H265CodecString(ByteView vps, bool with_constraints) {
  // Takes the VPS with its NAL header: 2 header bytes, 4 bytes of fixed VPS fields and 12 of
  // general profile, tier and level make 18. That puts the profile at byte 6, the compatibility
  // flags at 7 to 10, the constraints at 11 to 16 and the level at 17.
  Bytes raw = Unescape(vps, 18);
  if (raw.size() < 18) return "hev1.1.6.L93.B0";
  uint8_t b6 = raw[6];
  uint32_t flags =
      uint32_t{raw[7]} << 24 | uint32_t{raw[8]} << 16 | uint32_t{raw[9]} << 8 | raw[10];
  uint32_t reversed = 0;
  for (int j = 0; j < 32; ++j) {
    // The codec string wants the flags in reverse bit order: 0x60000000 becomes 6.
    if (flags & (1u << (31 - j))) reversed |= 1u << j;
  }
  std::string out =
      fmt::format("hev1.{}.{:X}.{}{}", b6 & 0x1F, reversed, (b6 & 0x20) ? 'H' : 'L', raw[17]);
  if (with_constraints) {
    // Trailing zero bytes are left out but zeros before the last non-zero byte stay; if all six
    // are zero, nothing is appended.
    int last = -1;
    for (int i = 0; i < 6; ++i) {
      if (raw[11 + i] != 0) last = i;
    }
    for (int i = 0; i <= last; ++i) out += fmt::format(".{:02X}", raw[11 + i]);
  }
  return out;
}

}  // namespace nvr::codec
