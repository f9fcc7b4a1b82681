/*
 * Reads H.264 sequence and picture parameter sets into plain structs and formats the avc1 codec
 * string. The parsers drop the NAL header, unescape the rest and walk the fields in bitstream
 * order, so unused fields still have to be consumed exactly to reach the ones behind them. Reading
 * past the end is not tested at each field but through Ok() at a few points. Running out of data
 * before the VUI rejects an SPS, while a broken VUI only costs its reorder and buffering values.
 */
#include "server/platform/codec/h264.h"

#include <fmt/format.h>

namespace nvr::codec {
namespace {

// These profiles code chroma format, bit depths and scaling lists in the SPS. For the rest the
// struct defaults, 4:2:0 and 8 bits, stand. A wrong answer here would misalign every field after
// the SPS id.
bool isHighProfile(uint8_t p) {
  switch (p) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

// False on a delta_scale outside -128..127, which the arithmetic below would
// wrap, or overflow on, instead of refusing.
bool skipScalingList(BitReader& br, int size) {
  int32_t last = 8, next = 8;
  for (int j = 0; j < size && br.Ok(); ++j) {
    // Once next is 0 no more deltas are coded and the rest of the list repeats last, so reading
    // must stop.
    if (next != 0) {
      int32_t delta = br.SE();
      if (delta < -128 || delta > 127) return false;
      // Adding 256 keeps the sum positive before the modulo. From last = 8, a delta of -8 gives
      // 256 % 256 = 0 and ends the coded part.
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
  return true;
}

void skipHrd(BitReader& br) {
  uint32_t cpb_cnt = br.UE() + 1;
  if (cpb_cnt > 32) {
    // The failed reader later makes ParseH264SPS drop the reorder depth instead of trusting fields
    // read out of step.
    br.Skip(SIZE_MAX);  // out of range: poison the reader
    return;
  }
  br.U(4);  // bit_rate_scale
  br.U(4);  // cpb_size_scale
  for (uint32_t i = 0; i < cpb_cnt && br.Ok(); ++i) {
    br.UE();    // bit_rate_value_minus1
    br.UE();    // cpb_size_value_minus1
    br.Flag();  // cbr_flag
  }
  br.U(5);  // initial_cpb_removal_delay_length_minus1
  br.U(5);  // cpb_removal_delay_length_minus1
  br.U(5);  // dpb_output_delay_length_minus1
  br.U(5);  // time_offset_length
}

void parseVui(BitReader& br, H264SPS& s) {
  if (br.Flag()) {                    // aspect_ratio_info_present_flag
    if (br.U(8) == 255) br.Skip(32);  // Extended_SAR: sar_width, sar_height
  }
  if (br.Flag()) br.Flag();      // overscan_info_present -> overscan_appropriate
  if (br.Flag()) {               // video_signal_type_present_flag
    br.U(3);                     // video_format
    br.Flag();                   // video_full_range_flag
    if (br.Flag()) br.Skip(24);  // colour description
  }
  if (br.Flag()) {  // chroma_loc_info_present_flag
    br.UE();
    br.UE();
  }
  if (br.Flag()) {  // timing_info_present_flag
    // Stored as read, zero included; H264DtsExtractor::Extract tests time_scale before it divides.
    s.num_units_in_tick = br.U(32);
    s.time_scale = br.U(32);
    br.Flag();  // fixed_frame_rate_flag
  }
  bool nal_hrd = br.Flag();
  if (nal_hrd) skipHrd(br);
  bool vcl_hrd = br.Flag();
  if (vcl_hrd) skipHrd(br);
  if (nal_hrd || vcl_hrd) br.Flag();  // low_delay_hrd_flag
  br.Flag();                          // pic_struct_present_flag
  if (br.Flag()) {                    // bitstream_restriction_flag
    br.Flag();                        // motion_vectors_over_pic_boundaries_flag
    br.UE();                          // max_bytes_per_pic_denom
    br.UE();                          // max_bits_per_mb_denom
    br.UE();                          // log2_max_mv_length_horizontal
    br.UE();                          // log2_max_mv_length_vertical
    uint32_t reorder = br.UE();
    uint32_t dec_buf = br.UE();
    // Both values are set together or not at all, so a truncated read never passes for a depth.
    if (br.Ok()) {
      s.max_num_reorder_frames = reorder;
      s.max_dec_frame_buffering = dec_buf;
    }
  }
}

}  // namespace

Result<H264SPS> ParseH264SPS(ByteView nal) {
  if (nal.size() < 4 || H264NalTypeOf(nal) != kH264SPS) return Fail("h264 sps: too short");
  Bytes rbsp = Unescape(nal.subspan(1));
  BitReader br(rbsp);
  H264SPS s;
  s.profile_idc = br.U(8);
  s.constraint_flags = br.U(8);
  s.level_idc = br.U(8);
  s.sps_id = br.UE();
  if (s.sps_id > 31) return Fail("h264 sps: bad sps id");
  if (isHighProfile(s.profile_idc)) {
    s.chroma_format_idc = br.UE();
    if (s.chroma_format_idc > 3) return Fail("h264 sps: bad chroma format");
    if (s.chroma_format_idc == 3) s.separate_colour_plane = br.Flag();
    s.bit_depth_luma = br.UE() + 8;
    s.bit_depth_chroma = br.UE() + 8;
    br.Flag();        // qpprime_y_zero_transform_bypass_flag
    if (br.Flag()) {  // seq_scaling_matrix_present_flag
      // 4:4:4 has 8x8 lists for Cb and Cr too, hence 12. The first six lists are 4x4 with 16
      // entries, the others 8x8 with 64.
      int lists = s.chroma_format_idc == 3 ? 12 : 8;
      for (int i = 0; i < lists && br.Ok(); ++i) {
        if (br.Flag() && !skipScalingList(br, i < 6 ? 16 : 64)) {
          return Fail("h264 sps: bad scaling list delta");
        }
      }
    }
  }
  s.log2_max_frame_num = br.UE() + 4;
  if (s.log2_max_frame_num > 16) return Fail("h264 sps: bad log2_max_frame_num");
  s.pic_order_cnt_type = br.UE();
  if (s.pic_order_cnt_type == 0) {
    s.log2_max_poc_lsb = br.UE() + 4;
    // The DTS extractor reads this many bits and shifts 1u by it, so the limit has to hold before
    // the struct is returned.
    if (s.log2_max_poc_lsb > 16) return Fail("h264 sps: bad log2_max_pic_order_cnt_lsb");
  } else if (s.pic_order_cnt_type == 1) {
    s.delta_pic_order_always_zero = br.Flag();
    br.SE();  // offset_for_non_ref_pic
    br.SE();  // offset_for_top_to_bottom_field
    uint32_t cycle = br.UE();
    // Bounds the loop below, whose offsets are read only to get past them.
    if (cycle > 255) return Fail("h264 sps: bad poc cycle");
    for (uint32_t i = 0; i < cycle && br.Ok(); ++i) br.SE();
  } else if (s.pic_order_cnt_type != 2) {
    return Fail("h264 sps: bad pic_order_cnt_type");
  }
  s.max_num_ref_frames = br.UE();
  br.Flag();  // gaps_in_frame_num_value_allowed_flag
  uint32_t w_mbs = br.UE() + 1;
  uint32_t h_map_units = br.UE() + 1;
  s.frame_mbs_only = br.Flag();
  if (!s.frame_mbs_only) br.Flag();  // mb_adaptive_frame_field_flag
  br.Flag();                         // direct_8x8_inference_flag
  if (br.Flag()) {                   // frame_cropping_flag
    s.crop_left = br.UE();
    s.crop_right = br.UE();
    s.crop_top = br.UE();
    s.crop_bottom = br.UE();
  }
  // The line between required and optional data: failures up to here reject the SPS, later ones in
  // the VUI don't.
  if (!br.Ok()) return Fail("h264 sps: truncated");
  if (br.Flag()) parseVui(br, s);  // vui_parameters_present_flag
  if (!br.Ok()) {
    // A broken VUI keeps the fields before it; reorder depth stays unknown.
    s.max_num_reorder_frames.reset();
    s.max_dec_frame_buffering.reset();
  }

  if (w_mbs > 1024 || h_map_units > 1024) return Fail("h264 sps: picture too large");
  // Separately coded colour planes crop like monochrome, in single luma samples.
  uint32_t chroma = s.separate_colour_plane ? 0 : s.chroma_format_idc;
  uint32_t crop_x = (chroma == 0 || chroma == 3) ? 1 : 2;
  // Crop units are chroma samples, doubled again for field coding. A 4:2:0 frame-coded stream with
  // 68 map units and crop_bottom 4 gives 16 * 68 - 2 * 4 = 1080 lines.
  uint32_t crop_y = (2 - s.frame_mbs_only) * (chroma == 1 ? 2 : 1);
  uint64_t width = 16ull * w_mbs;
  uint64_t height = 16ull * (2 - s.frame_mbs_only) * h_map_units;
  // Summed in 64 bits because two 32-bit offsets could wrap and slip past the cropping test.
  uint64_t cx = uint64_t{crop_x} * (uint64_t{s.crop_left} + s.crop_right);
  uint64_t cy = uint64_t{crop_y} * (uint64_t{s.crop_top} + s.crop_bottom);
  if (cx >= width || cy >= height) return Fail("h264 sps: bad cropping");
  s.width = static_cast<uint32_t>(width - cx);
  s.height = static_cast<uint32_t>(height - cy);
  return s;
}

Result<H264PPS> ParseH264PPS(ByteView nal) {
  if (nal.size() < 2 || H264NalTypeOf(nal) != kH264PPS) return Fail("h264 pps: too short");
  // A prefix is enough: the largest valid ids, 255 and 31, take 17 + 11 = 28 bits.
  Bytes rbsp = Unescape(nal.subspan(1), 16);
  BitReader br(rbsp);
  H264PPS p;
  p.pps_id = br.UE();
  p.sps_id = br.UE();
  if (!br.Ok() || p.pps_id > 255 || p.sps_id > 31) return Fail("h264 pps: malformed");
  return p;
}

std::string H264CodecString(ByteView sps) {
  // Bytes 1 to 3 are profile, constraint flags and level; 64 00 1f in hex gives "avc1.64001f".
  if (sps.size() < 4) return "";
  return fmt::format("avc1.{:02x}{:02x}{:02x}", sps[1], sps[2], sps[3]);
}

}  // namespace nvr::codec
