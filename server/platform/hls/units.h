#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "server/platform/hls/client.h"

// How the demuxer's packets and stream headers become NAL unit and AAC access unit
// lists. Every read is bounds-checked: the bytes come from a camera.
namespace nvr::hls::units {

// Splits an Annex B byte stream at its start codes; start codes and the zero bytes
// before them are dropped.
std::vector<Bytes> SplitAnnexB(std::span<const uint8_t> data);

// Splits length-prefixed units (fMP4 samples); nullopt when a length overruns.
std::optional<std::vector<Bytes>> SplitLengthPrefixed(std::span<const uint8_t> data,
                                                      int length_size);

struct ParamSets {
  Bytes vps, sps, pps;
  int length_size = 0;  // 0: the stream is Annex B; else the sample length-prefix size
};

// Parameter sets from a stream header: an avcC / hvcC record (first byte 1) or
// Annex B units. The last unit of each type wins.
ParamSets FromExtradata(Codec codec, std::span<const uint8_t> extradata);

struct Adts {
  size_t header_size = 0;
  size_t frame_size = 0;  // header included
  int profile = 0;        // audio object type - 1
  int frequency_index = 0;
  int channels = 0;
  int raw_blocks = 1;
};
std::optional<Adts> ParseAdts(std::span<const uint8_t> data);

// An AAC-LC-style AudioSpecificConfig (object type, frequency index or explicit rate,
// channel configuration); empty when the values do not fit.
Bytes BuildASC(int object_type, int sample_rate, int channels);

}  // namespace nvr::hls::units
