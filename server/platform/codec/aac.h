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
  uint32_t sample_rate_index = 0;  // 15: the rate is written out (the explicit form)
  uint32_t channel_config = 0;  // 0 = defined in the bitstream
  // Channel configuration 0: the channels that the config's program config
  // element lays out; 0 when it has none that reads whole.
  uint32_t pce_channels = 0;
  // AOT 5 and 29 (explicit SBR/PS signalling): the output rate and the core AOT.
  uint32_t extension_sample_rate = 0;
  uint32_t extension_sample_rate_index = 0;
  uint32_t extension_object_type = 0;
};

Result<AudioSpecificConfig> ParseAudioSpecificConfig(ByteView asc);

// Whether standard players decode the stream a config describes, else why
// not. ffmpeg, which standard tools use, decodes the AAC object types 1 to 4,
// bare or under explicit SBR or PS signalling, only at a rate of the 13-entry
// table (it refuses the explicit form), and refuses the whole file at a
// channel configuration it does not know or a layout it cannot read.
// Configurations 1 to 7, and 0 with a layout that reads whole, are the ones
// every player knows.
Status CheckPlayable(const AudioSpecificConfig& asc);
// The config parsed, when it is playable as CheckPlayable says.
Result<AudioSpecificConfig> ParsePlayableAudioSpecificConfig(ByteView asc);

// An AAC-LC config (AOT 2) for the rate and channel configuration; rates
// outside the 13-entry table use the explicit 24-bit form.
Bytes WriteAudioSpecificConfig(uint32_t sample_rate, uint32_t channel_config);

// "mp4a.40.<AOT>".
std::string AacCodecString(const AudioSpecificConfig& asc);

}  // namespace nvr::codec
