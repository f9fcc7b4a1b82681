#include "server/platform/codec/aac.h"

#include <fmt/format.h>

#include <array>

namespace nvr::codec {
namespace {

constexpr std::array<uint32_t, 13> kRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                             22050, 16000, 12000, 11025, 8000,  7350};

uint32_t readObjectType(BitReader& br) {
  uint32_t aot = br.U(5);
  if (aot == 31) aot = 32 + br.U(6);
  return aot;
}

Result<uint32_t> readRate(BitReader& br) {
  uint32_t index = br.U(4);
  if (index == 15) return br.U(24);
  if (index >= kRates.size()) return Fail(fmt::format("bad sample rate index {}", index));
  return kRates[index];
}

}  // namespace

Result<AudioSpecificConfig> ParseAudioSpecificConfig(ByteView data) {
  BitReader br(data);
  AudioSpecificConfig c;
  c.object_type = readObjectType(br);
  auto rate = readRate(br);
  if (!rate) return Fail(Wrap("parse audio specific config", rate.error()));
  c.sample_rate = *rate;
  c.channel_config = br.U(4);
  if (c.object_type == 5 || c.object_type == 29) {
    auto ext = readRate(br);
    if (!ext) return Fail(Wrap("parse audio specific config", ext.error()));
    c.extension_sample_rate = *ext;
    c.extension_object_type = readObjectType(br);
  }
  if (!br.Ok()) return Fail("parse audio specific config: truncated");
  if (c.object_type == 0 || c.sample_rate == 0) {
    return Fail("parse audio specific config: invalid");
  }
  return c;
}

Bytes WriteAudioSpecificConfig(uint32_t sample_rate, uint32_t channel_config) {
  uint32_t index = 15;
  for (uint32_t i = 0; i < kRates.size(); ++i) {
    if (kRates[i] == sample_rate) index = i;
  }
  // 5 bits AOT, 4 bits index, [24 bits rate], 4 bits channels, 3 bits GASpecificConfig (0).
  uint64_t bits = 2;
  int n = 5;
  bits = bits << 4 | index;
  n += 4;
  if (index == 15) {
    bits = bits << 24 | (sample_rate & 0xFFFFFF);
    n += 24;
  }
  bits = bits << 4 | (channel_config & 0xF);
  n += 4;
  bits <<= 3;
  n += 3;
  int bytes = (n + 7) / 8;
  bits <<= bytes * 8 - n;
  Bytes out(bytes);
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * (bytes - 1 - i)));
  return out;
}

std::string AacCodecString(const AudioSpecificConfig& asc) {
  return fmt::format("mp4a.40.{}", asc.object_type);
}

}  // namespace nvr::codec
