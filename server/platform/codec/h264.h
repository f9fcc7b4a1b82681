#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/platform/codec/bits.h"
#include "server/platform/core/error.h"

namespace nvr::codec {

// H.264 NAL unit types used here (ITU-T H.264 table 7-1).
enum H264NalType : uint8_t {
  kH264NonIDR = 1,
  kH264IDR = 5,
  kH264SEI = 6,
  kH264SPS = 7,
  kH264PPS = 8,
  kH264AUD = 9,
  kH264STAPA = 24,
  kH264FUA = 28,
};

// Low 5 bits of the header byte; 0 for an empty unit.
inline uint8_t H264NalTypeOf(ByteView nal) { return nal.empty() ? 0 : nal[0] & 0x1F; }

// The fields of a sequence parameter set that the pipeline needs (H.264 7.3.2.1).
struct H264SPS {
  uint8_t profile_idc = 0;
  uint8_t constraint_flags = 0;
  uint8_t level_idc = 0;
  uint32_t sps_id = 0;
  uint32_t chroma_format_idc = 1;
  bool separate_colour_plane = false;
  uint32_t bit_depth_luma = 8;
  uint32_t bit_depth_chroma = 8;
  uint32_t log2_max_frame_num = 4;
  uint32_t pic_order_cnt_type = 0;
  uint32_t log2_max_poc_lsb = 4;  // pic_order_cnt_type 0
  bool delta_pic_order_always_zero = false;
  uint32_t max_num_ref_frames = 0;
  bool frame_mbs_only = true;
  uint32_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
  uint32_t width = 0;   // luma samples, after cropping
  uint32_t height = 0;  // luma samples, after cropping
  // VUI
  std::optional<uint32_t> num_units_in_tick, time_scale;
  std::optional<uint32_t> max_num_reorder_frames;
  std::optional<uint32_t> max_dec_frame_buffering;
};

Result<H264SPS> ParseH264SPS(ByteView nal);  // NAL unit with header, escaped

struct H264PPS {
  uint32_t pps_id = 0;
  uint32_t sps_id = 0;
};
Result<H264PPS> ParseH264PPS(ByteView nal);

// "avc1.%02x%02x%02x" of SPS bytes 1..3; empty when the SPS has fewer than 4 bytes.
std::string H264CodecString(ByteView sps);

}  // namespace nvr::codec
