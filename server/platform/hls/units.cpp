#include "server/platform/hls/units.h"

#include <array>

namespace nvr::hls::units {

namespace {

int h264Type(const Bytes& u) { return u.empty() ? -1 : u[0] & 0x1F; }
int h265Type(const Bytes& u) { return u.size() < 2 ? -1 : (u[0] >> 1) & 0x3F; }

void keepParamSet(Codec codec, const Bytes& unit, ParamSets& out) {
  if (codec == Codec::kH264) {
    switch (h264Type(unit)) {
      case 7:
        out.sps = unit;
        break;
      case 8:
        out.pps = unit;
        break;
      default:
        break;
    }
    return;
  }
  switch (h265Type(unit)) {
    case 32:
      out.vps = unit;
      break;
    case 33:
      out.sps = unit;
      break;
    case 34:
      out.pps = unit;
      break;
    default:
      break;
  }
}

uint16_t be16(std::span<const uint8_t> d, size_t at) { return uint16_t(d[at] << 8 | d[at + 1]); }

// avcC: 5 fixed bytes, then SPS count and SPS list, then PPS count and PPS list.
bool parseAvcC(std::span<const uint8_t> d, ParamSets& out) {
  if (d.size() < 7) return false;
  out.length_size = (d[4] & 3) + 1;
  size_t pos = 5;
  for (int list = 0; list < 2; ++list) {
    if (pos >= d.size()) return false;
    int count = list == 0 ? d[pos] & 0x1F : d[pos];
    ++pos;
    for (int i = 0; i < count; ++i) {
      if (pos + 2 > d.size()) return false;
      size_t len = be16(d, pos);
      pos += 2;
      if (pos + len > d.size()) return false;
      keepParamSet(Codec::kH264, Bytes(d.begin() + pos, d.begin() + pos + len), out);
      pos += len;
    }
  }
  return true;
}

// hvcC: 22 fixed bytes, then arrays of NAL units by type.
bool parseHvcC(std::span<const uint8_t> d, ParamSets& out) {
  if (d.size() < 23) return false;
  out.length_size = (d[21] & 3) + 1;
  size_t pos = 23;
  for (int a = 0; a < d[22]; ++a) {
    if (pos + 3 > d.size()) return false;
    int count = be16(d, pos + 1);
    pos += 3;
    for (int i = 0; i < count; ++i) {
      if (pos + 2 > d.size()) return false;
      size_t len = be16(d, pos);
      pos += 2;
      if (pos + len > d.size()) return false;
      keepParamSet(Codec::kH265, Bytes(d.begin() + pos, d.begin() + pos + len), out);
      pos += len;
    }
  }
  return true;
}

constexpr std::array<int, 13> kSampleRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                              22050, 16000, 12000, 11025, 8000,  7350};

}  // namespace

std::vector<Bytes> SplitAnnexB(std::span<const uint8_t> data) {
  std::vector<Bytes> out;
  size_t n = data.size();
  size_t start = SIZE_MAX;  // first byte of the current unit
  size_t i = 0;
  auto emit = [&](size_t end) {
    while (end > start && data[end - 1] == 0) --end;  // trailing_zero_8bits and 4-byte codes
    if (end > start) out.emplace_back(data.begin() + start, data.begin() + end);
  };
  while (i + 3 <= n) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start != SIZE_MAX) emit(i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != SIZE_MAX) emit(n);
  return out;
}

std::optional<std::vector<Bytes>> SplitLengthPrefixed(std::span<const uint8_t> data,
                                                      int length_size) {
  if (length_size < 1 || length_size > 4) return std::nullopt;
  std::vector<Bytes> out;
  size_t pos = 0;
  while (pos < data.size()) {
    if (pos + length_size > data.size()) return std::nullopt;
    size_t len = 0;
    for (int k = 0; k < length_size; ++k) len = len << 8 | data[pos + k];
    pos += length_size;
    if (len > data.size() - pos) return std::nullopt;
    if (len > 0) out.emplace_back(data.begin() + pos, data.begin() + pos + len);
    pos += len;
  }
  return out;
}

ParamSets FromExtradata(Codec codec, std::span<const uint8_t> extradata) {
  ParamSets out;
  if (extradata.empty()) return out;
  if (extradata[0] == 1) {
    ParamSets rec;
    bool ok = codec == Codec::kH264 ? parseAvcC(extradata, rec) : parseHvcC(extradata, rec);
    // A damaged record still tells the sample format; its parameter sets come in band.
    if (!ok) rec = ParamSets{.length_size = rec.length_size};
    return rec;
  }
  for (const Bytes& unit : SplitAnnexB(extradata)) keepParamSet(codec, unit, out);
  return out;
}

std::optional<Adts> ParseAdts(std::span<const uint8_t> d) {
  if (d.size() < 7 || d[0] != 0xFF || (d[1] & 0xF0) != 0xF0) return std::nullopt;
  Adts h;
  bool protection_absent = d[1] & 1;
  h.header_size = protection_absent ? 7 : 9;
  h.profile = d[2] >> 6;
  h.frequency_index = (d[2] >> 2) & 0x0F;
  h.channels = (d[2] & 1) << 2 | d[3] >> 6;
  h.frame_size = size_t(d[3] & 3) << 11 | size_t(d[4]) << 3 | d[5] >> 5;
  h.raw_blocks = (d[6] & 3) + 1;
  if (h.frame_size < h.header_size || h.frame_size > d.size()) return std::nullopt;
  return h;
}

Bytes BuildASC(int object_type, int sample_rate, int channels) {
  if (object_type < 1 || object_type > 30 || channels < 1 || channels > 7 || sample_rate <= 0 ||
      sample_rate >= (1 << 24)) {
    return {};
  }
  int index = 15;
  for (size_t i = 0; i < kSampleRates.size(); ++i) {
    if (kSampleRates[i] == sample_rate) index = int(i);
  }
  // Bits: object type (5), frequency index (4), [explicit rate (24)], channels (4), 3 zero.
  uint64_t bits = uint64_t(object_type) << 4 | uint64_t(index);
  int nbits = 9;
  if (index == 15) {
    bits = bits << 24 | uint64_t(sample_rate);
    nbits += 24;
  }
  bits = bits << 7 | uint64_t(channels) << 3;
  nbits += 7;
  Bytes out(size_t((nbits + 7) / 8));
  int pad = int(out.size()) * 8 - nbits;
  bits <<= pad;
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(bits >> (8 * (out.size() - 1 - i)));
  return out;
}

}  // namespace nvr::hls::units
