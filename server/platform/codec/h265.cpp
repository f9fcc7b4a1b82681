#include "server/platform/codec/h265.h"

#include <fmt/format.h>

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
  bool profile_present[8] = {}, level_present[8] = {};
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    profile_present[i] = br.Flag();
    level_present[i] = br.Flag();
  }
  if (max_sub_layers_minus1 > 0) {
    for (uint32_t i = max_sub_layers_minus1; i < 8; ++i) br.U(2);
  }
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    if (profile_present[i]) br.Skip(88);
    if (level_present[i]) br.Skip(8);
  }
  return p;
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
  for (uint32_t i = ordering_all ? 0 : sub_minus1; i <= sub_minus1; ++i) {
    s.max_dec_pic_buffering = br.UE() + 1;
    s.max_num_reorder_pics = br.UE();
    br.UE();  // sps_max_latency_increase_plus1
  }
  if (!br.Ok()) return Fail("h265 sps: truncated");

  uint32_t chroma = s.separate_colour_plane ? 0 : s.chroma_format_idc;
  uint64_t sub_w = (chroma == 1 || chroma == 2) ? 2 : 1;
  uint64_t sub_h = chroma == 1 ? 2 : 1;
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
  Bytes raw = Unescape(vps, 18);
  if (raw.size() < 18) return with_constraints ? "hev1.1.6.L93.B0" : "hev1.1.6.L93";
  uint8_t b6 = raw[6];
  uint32_t flags = uint32_t{raw[7]} << 24 | uint32_t{raw[8]} << 16 | uint32_t{raw[9]} << 8 | raw[10];
  uint32_t reversed = 0;
  for (int j = 0; j < 32; ++j) {
    if (flags & (1u << (31 - j))) reversed |= 1u << j;
  }
  std::string out = fmt::format("hev1.{}.{:X}.{}{}", b6 & 0x1F, reversed, (b6 & 0x20) ? 'H' : 'L',
                                raw[17]);
  if (with_constraints) {
    int last = -1;
    for (int i = 0; i < 6; ++i) {
      if (raw[11 + i] != 0) last = i;
    }
    for (int i = 0; i <= last; ++i) out += fmt::format(".{:02X}", raw[11 + i]);
  }
  return out;
}

}  // namespace nvr::codec
