/*
 * Reads and writes the bit-packed AAC configuration and judges whether players can decode what it
 * describes. Parsing and judging are separate steps: the parser accepts configurations that
 * CheckPlayable then refuses with a reason, and ParsePlayableAudioSpecificConfig runs both. The
 * fields have no byte alignment, so each helper must consume exactly its own bits from the shared
 * reader, in stream order.
 */
#include "server/platform/codec/aac.h"

#include <fmt/format.h>

#include <array>

namespace nvr::codec {
namespace {

constexpr std::array<uint32_t, 13> kRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                             22050, 16000, 12000, 11025, 8000,  7350};

uint32_t readObjectType(BitReader& br) {
  uint32_t aot = br.U(5);
  // 31 is an escape to a longer form: a following 6-bit value of 10 means type 32 + 10 = 42.
  if (aot == 31) aot = 32 + br.U(6);
  return aot;
}

constexpr uint32_t kExplicitRateIndex = 15;

// Also hands back the raw index, since the rate alone does not show whether it was written out.
// Indexes 13 and 14 have no table entry and fail; 15 is followed by the rate in 24 bits.
Result<uint32_t> readRate(BitReader& br, uint32_t& index) {
  index = br.U(4);
  if (index == kExplicitRateIndex) return br.U(24);
  if (index >= kRates.size()) return Fail(fmt::format("bad sample rate index {}", index));
  return kRates[index];
}

bool decodedObjectType(uint32_t aot) { return aot >= 1 && aot <= 4; }

// The rest of a GASpecificConfig of channel configuration 0, whose program
// config element (ISO/IEC 14496-3 4.4.1.1) lays the channels out: how many,
// or 0 when the element is cut short.
uint32_t pceChannels(BitReader& br) {
  br.U(1);                   // frameLengthFlag
  if (br.Flag()) br.U(14);   // dependsOnCoreCoder: coreCoderDelay
  br.U(1);                   // extensionFlag
  br.U(4 + 2 + 4);           // element_instance_tag, object_type, sampling_frequency_index
  const uint32_t placed = br.U(4) + br.U(4) + br.U(4);  // front, side and back elements
  const uint32_t lfe = br.U(2), assoc = br.U(3), cc = br.U(4);
  // Three optional mixdown fields, each present only when its flag is set.
  for (int mixdown : {4, 4, 3}) {
    if (br.Flag()) br.U(mixdown);
  }
  uint32_t channels = lfe;
  for (uint32_t i = 0; i < placed; ++i) {
    channels += br.Flag() ? 2 : 1;  // a channel pair or a single channel
    br.U(4);                        // its element_instance_tag
  }
  // These elements add no channels beyond the lfe count, but must be passed to reach the comment:
  // 4 bits for each lfe and assoc entry, 5 for each cc entry.
  br.Skip(size_t(lfe + assoc) * 4 + size_t(cc) * 5);
  // At bit 37 this skips (8 - 5) % 8 = 3 bits; the outer remainder makes it 0 rather than 8 when
  // already aligned.
  br.Skip((8 - br.BitPos() % 8) % 8);  // byte_alignment(), from the config's start
  br.Skip(size_t(br.U(8)) * 8);        // comment field
  return br.Ok() ? channels : 0;
}

}  // namespace

Result<AudioSpecificConfig> ParseAudioSpecificConfig(ByteView data) {
  BitReader br(data);
  AudioSpecificConfig c;
  c.object_type = readObjectType(br);
  auto rate = readRate(br, c.sample_rate_index);
  if (!rate) return Fail(Wrap("parse audio specific config", rate.error()));
  c.sample_rate = *rate;
  c.channel_config = br.U(4);
  if (c.object_type == 5 || c.object_type == 29) {
    auto ext = readRate(br, c.extension_sample_rate_index);
    if (!ext) return Fail(Wrap("parse audio specific config", ext.error()));
    c.extension_sample_rate = *ext;
    c.extension_object_type = readObjectType(br);
  }
  // Checked before the channel layout is read, so a layout cut short leaves pce_channels at 0
  // instead of failing the parse.
  if (!br.Ok()) return Fail("parse audio specific config: truncated");
  if (c.channel_config == 0) c.pce_channels = pceChannels(br);
  // A zero rate can only come from the explicit form, as the table has none.
  if (c.object_type == 0 || c.sample_rate == 0) {
    return Fail("parse audio specific config: invalid");
  }
  return c;
}

Status CheckPlayable(const AudioSpecificConfig& asc) {
  const bool sbr = asc.object_type == 5 || asc.object_type == 29;
  // Under SBR or PS signalling the outer type is just a wrapper: type 5 around type 2 is judged as
  // 2.
  const uint32_t core = sbr ? asc.extension_object_type : asc.object_type;
  if (!decodedObjectType(core)) return Fail(fmt::format("audio object type {}", core));
  if (asc.sample_rate_index == kExplicitRateIndex ||
      (sbr && asc.extension_sample_rate_index == kExplicitRateIndex)) {
    return Fail(fmt::format("explicit sampling frequency {} Hz",
                            asc.sample_rate_index == kExplicitRateIndex
                                ? asc.sample_rate
                                : asc.extension_sample_rate));
  }
  if (asc.channel_config > 7) {
    return Fail(fmt::format("channel configuration {}", asc.channel_config));
  }
  if (asc.channel_config == 0 && asc.pce_channels == 0) {
    return Fail("channel configuration 0 without a channel layout");
  }
  return Ok();
}

Result<AudioSpecificConfig> ParsePlayableAudioSpecificConfig(ByteView data) {
  auto asc = ParseAudioSpecificConfig(data);
  if (!asc) return Fail(asc.error());
  if (auto st = CheckPlayable(*asc); !st) return Fail(st.error());
  return asc;
}

Bytes WriteAudioSpecificConfig(uint32_t sample_rate, uint32_t channel_config) {
  uint32_t index = 15;
  for (uint32_t i = 0; i < kRates.size(); ++i) {
    if (kRates[i] == sample_rate) index = i;
  }
  // 5 bits AOT, 4 bits index, [24 bits rate], 4 bits channels, 3 bits GASpecificConfig (0).
  uint64_t bits = 2;
  int n = 5;
  // For 48000 Hz (index 3) and 2 channels the bits are 00010 0011 0010 000, which is 0x11 0x90.
  // The explicit form adds 24 bits, giving 40 bits or 5 bytes.
  bits = bits << 4 | index;
  n += 4;
  if (index == 15) {
    // The mask keeps an oversized rate from spilling into the index bits above it.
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
  // Most significant byte first, as the bit reader expects the object type at the front.
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * (bytes - 1 - i)));
  return out;
}

std::string AacCodecString(const AudioSpecificConfig& asc) {
  // Uses the outer type, so an SBR config gives "mp4a.40.5" whatever its core type is.
  return fmt::format("mp4a.40.{}", asc.object_type);
}

}  // namespace nvr::codec
