/*
 * Turns what the codec toolkit parses into the smaller structs used for sample entries and track
 * headers. The two SPS functions check the NAL unit type before parsing and then require a picture
 * size that fits 16 bits. Errors from the toolkit are passed on with their own text.
 */
#include "server/platform/fmp4/params.h"

#include "server/platform/codec/aac.h"
#include "server/platform/codec/h264.h"
#include "server/platform/codec/h265.h"

namespace nvr::fmp4 {
namespace {

// Accepts 1 to 65535, so the narrowing cast cannot lose bits; 65536 would otherwise become 0.
Result<uint16_t> dimension(uint32_t v) {
  if (v == 0 || v > 65535) return Fail("picture size out of range");
  return uint16_t(v);
}

}  // namespace

Result<H264SpsInfo> ParseH264Sps(std::span<const uint8_t> nal) {
  // The type is the low five bits of the first byte: 0x67 & 0x1F is 7, an SPS.
  if (nal.size() < 4 || (nal[0] & 0x1F) != 7) return Fail("not an h264 sps");
  auto sps = codec::ParseH264SPS(nal);
  if (!sps) return Fail(sps.error());
  auto w = dimension(sps->width), h = dimension(sps->height);
  if (!w || !h) return Fail("h264 sps: picture size out of range");
  return H264SpsInfo{sps->profile_idc,
                     sps->constraint_flags,
                     sps->level_idc,
                     sps->chroma_format_idc,
                     sps->bit_depth_luma,
                     sps->bit_depth_chroma,
                     *w,
                     *h};
}

Result<H265SpsInfo> ParseH265Sps(std::span<const uint8_t> nal) {
  // H.265 keeps the type in the six bits above the lowest one: 0x42 >> 1 is 33, an SPS.
  if (nal.size() < 3 || ((nal[0] >> 1) & 0x3F) != 33) return Fail("not an h265 sps");
  auto sps = codec::ParseH265SPS(nal);
  if (!sps) return Fail(sps.error());
  auto w = dimension(sps->width), h = dimension(sps->height);
  if (!w || !h) return Fail("h265 sps: picture size out of range");
  H265SpsInfo info;
  const auto& ptl = sps->ptl;
  // Packs three fields into one byte: space 0, high tier and profile 1 give 0x20 | 0x01 = 0x21.
  info.profile_space_tier_idc =
      uint8_t((ptl.profile_space << 6) | (ptl.tier_flag ? 0x20 : 0) | (ptl.profile_idc & 0x1F));
  info.compatibility_flags = ptl.compatibility_flags;
  info.constraint_flags = ptl.constraint_bytes;
  info.level_idc = ptl.level_idc;
  info.chroma_format_idc = sps->chroma_format_idc;
  info.bit_depth_luma = sps->bit_depth_luma;
  info.bit_depth_chroma = sps->bit_depth_chroma;
  info.num_temporal_layers = uint8_t(sps->max_sub_layers);
  info.temporal_id_nested = sps->temporal_id_nesting;
  info.width = *w;
  info.height = *h;
  return info;
}

Result<AudioConfig> ParseAudioSpecificConfig(std::span<const uint8_t> asc) {
  auto cfg = codec::ParseAudioSpecificConfig(asc);
  if (!cfg) return Fail(cfg.error());
  return AudioConfig{cfg->object_type, cfg->sample_rate, cfg->channel_config};
}

}  // namespace nvr::fmp4
