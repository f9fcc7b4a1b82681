#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "server/platform/core/error.h"

namespace nvr::fmp4 {

// The parameter-set fields that sample entries and track headers carry, read
// with the codec toolkit.

struct H264SpsInfo {
  uint8_t profile_idc = 0, constraint_flags = 0, level_idc = 0;
  uint32_t chroma_format_idc = 1, bit_depth_luma = 8, bit_depth_chroma = 8;
  uint16_t width = 0, height = 0;  // after cropping
};

struct H265SpsInfo {
  uint8_t profile_space_tier_idc = 0;  // general_profile_space(2) | tier(1) | profile_idc(5)
  uint32_t compatibility_flags = 0;
  std::array<uint8_t, 6> constraint_flags{};
  uint8_t level_idc = 0;
  uint32_t chroma_format_idc = 1, bit_depth_luma = 8, bit_depth_chroma = 8;
  uint8_t num_temporal_layers = 1;
  bool temporal_id_nested = false;
  uint16_t width = 0, height = 0;  // after the conformance window
};

struct AudioConfig {
  uint32_t object_type = 0;
  uint32_t sample_rate = 0;
  uint32_t channel_config = 0;
};

// Each takes the whole NAL unit (header included, emulation prevention in place).
Result<H264SpsInfo> ParseH264Sps(std::span<const uint8_t> nal);
Result<H265SpsInfo> ParseH265Sps(std::span<const uint8_t> nal);
Result<AudioConfig> ParseAudioSpecificConfig(std::span<const uint8_t> asc);

}  // namespace nvr::fmp4
