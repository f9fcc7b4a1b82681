#pragma once

#include <cstdint>
#include <string>

#include "server/platform/codec/bits.h"
#include "server/platform/core/error.h"

namespace nvr::codec {

// ISO/IEC 14496-3 1.6.2.1 AudioSpecificConfig, the fields the pipeline needs.
struct AudioSpecificConfig {
  uint32_t object_type = 0;     // AOT; 2 = AAC-LC
  uint32_t sample_rate = 0;     // Hz, of the core (ASC) rate
  uint32_t channel_config = 0;  // 0 = defined in the bitstream
  // AOT 5 and 29 (explicit SBR/PS signalling): the output rate and the core AOT.
  uint32_t extension_sample_rate = 0;
  uint32_t extension_object_type = 0;
};

Result<AudioSpecificConfig> ParseAudioSpecificConfig(ByteView asc);

// An AAC-LC config (AOT 2) for the rate and channel configuration; rates
// outside the 13-entry table use the explicit 24-bit form.
Bytes WriteAudioSpecificConfig(uint32_t sample_rate, uint32_t channel_config);

// "mp4a.40.<AOT>".
std::string AacCodecString(const AudioSpecificConfig& asc);

}  // namespace nvr::codec
