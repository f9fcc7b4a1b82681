#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "server/platform/codec/bits.h"
#include "server/platform/core/error.h"

namespace nvr::codec {

// H.265 NAL unit types used here (ITU-T H.265 table 7-1).
enum H265NalType : uint8_t {
  kH265RASL_N = 8,
  kH265RASL_R = 9,
  kH265BLA_W_LP = 16,
  kH265IDR_W_RADL = 19,
  kH265IDR_N_LP = 20,
  kH265CRA = 21,
  kH265VPS = 32,
  kH265SPS = 33,
  kH265PPS = 34,
  kH265AUD = 35,
  kH265PrefixSEI = 39,
  kH265AP = 48,
  kH265FU = 49,
  kH265PACI = 50,
};

// (byte 0 >> 1) & 0x3F; 0 for a unit shorter than 2 bytes.
inline uint8_t H265NalTypeOf(ByteView nal) { return nal.size() < 2 ? 0 : (nal[0] >> 1) & 0x3F; }

// The general part of profile_tier_level (H.265 7.3.3).
struct H265ProfileTierLevel {
  uint8_t profile_space = 0;
  bool tier_flag = false;
  uint8_t profile_idc = 0;
  uint32_t compatibility_flags = 0;  // flag 0 in the most significant bit
  std::array<uint8_t, 6> constraint_bytes{};
  uint8_t level_idc = 0;
};

struct H265VPS {
  uint32_t vps_id = 0;
  uint32_t max_sub_layers = 1;
  bool temporal_id_nesting = false;
  H265ProfileTierLevel ptl;
  // vps_timing_info: one picture lasts num_units_in_tick / time_scale seconds.
  std::optional<uint32_t> num_units_in_tick, time_scale;
};
Result<H265VPS> ParseH265VPS(ByteView nal);

struct H265SPS {
  uint32_t vps_id = 0;
  uint32_t max_sub_layers = 1;
  bool temporal_id_nesting = false;
  H265ProfileTierLevel ptl;
  uint32_t sps_id = 0;
  uint32_t chroma_format_idc = 1;
  bool separate_colour_plane = false;
  uint32_t pic_width = 0, pic_height = 0;  // luma samples, before the conformance window
  uint32_t conf_left = 0, conf_right = 0, conf_top = 0, conf_bottom = 0;  // chroma units
  uint32_t width = 0, height = 0;  // after the conformance window
  uint32_t bit_depth_luma = 8, bit_depth_chroma = 8;
  uint32_t log2_max_poc_lsb = 4;
  uint32_t max_num_reorder_pics = 0;  // sps_max_num_reorder_pics[HighestTid]
  uint32_t max_dec_pic_buffering = 1;
  // VUI timing: one picture lasts num_units_in_tick / time_scale seconds.
  std::optional<uint32_t> num_units_in_tick, time_scale;
};
Result<H265SPS> ParseH265SPS(ByteView nal);

struct H265PPS {
  uint32_t pps_id = 0;
  uint32_t sps_id = 0;
  bool dependent_slice_segments_enabled = false;
  bool output_flag_present = false;
  uint32_t num_extra_slice_header_bits = 0;
};
Result<H265PPS> ParseH265PPS(ByteView nal);

// The HEVC codecs parameter (ISO/IEC 14496-15 annex E) from the VPS:
// "hev1.<profile>.<compat reversed, hex>.<L|H><level>", with the constraint
// bytes up to the last non-zero one as ".XX" when with_constraints is set
// (the live MSE form). A VPS shorter than 18 bytes after unescaping gives the
// Main-profile default "hev1.1.6.L93.B0" in both forms.
std::string H265CodecString(ByteView vps, bool with_constraints);

}  // namespace nvr::codec
