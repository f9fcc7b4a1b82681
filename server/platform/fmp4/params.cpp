#include "server/platform/fmp4/params.h"

#include <vector>

namespace nvr::fmp4 {
namespace {

std::vector<uint8_t> unescape(std::span<const uint8_t> nal) {
  std::vector<uint8_t> out;
  out.reserve(nal.size());
  int zeros = 0;
  for (uint8_t b : nal) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

// Exp-Golomb bit reader with a sticky failure; reads past the end give 0.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> data) : data_(data) {}
  bool ok() const { return ok_; }

  uint32_t U(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  bool Flag() { return bit() != 0; }
  uint32_t UE() {
    int zeros = 0;
    while (ok_ && bit() == 0) {
      if (++zeros > 31) ok_ = false;
    }
    if (!ok_) return 0;
    return uint32_t((uint64_t(1) << zeros) - 1 + U(zeros));
  }
  int32_t SE() {
    uint32_t k = UE();
    return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
  }
  void Skip(size_t n) {
    for (size_t i = 0; i < n && ok_; ++i) bit();
  }

 private:
  uint32_t bit() {
    if (pos_ >= data_.size() * 8) {
      ok_ = false;
      return 0;
    }
    uint32_t b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

bool highProfile(uint32_t p) {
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

void skipScalingList(BitReader& br, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && br.ok(); ++j) {
    if (next != 0) next = (last + br.SE() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

Result<uint16_t> dimension(int64_t v) {
  if (v <= 0 || v > 65535) return Fail("picture size out of range");
  return uint16_t(v);
}

}  // namespace

Result<H264SpsInfo> ParseH264Sps(std::span<const uint8_t> nal) {
  if (nal.size() < 4 || (nal[0] & 0x1F) != 7) return Fail("not an h264 sps");
  auto rbsp = unescape(nal.subspan(1));
  BitReader br(rbsp);
  H264SpsInfo info;
  info.profile_idc = uint8_t(br.U(8));
  info.constraint_flags = uint8_t(br.U(8));
  info.level_idc = uint8_t(br.U(8));
  br.UE();  // sps id
  bool separatePlanes = false;
  if (highProfile(info.profile_idc)) {
    info.chroma_format_idc = br.UE();
    if (info.chroma_format_idc > 3) return Fail("h264 sps: bad chroma format");
    if (info.chroma_format_idc == 3) separatePlanes = br.Flag();
    info.bit_depth_luma = br.UE() + 8;
    info.bit_depth_chroma = br.UE() + 8;
    br.Skip(1);  // qpprime_y_zero_transform_bypass_flag
    if (br.Flag()) {
      int lists = info.chroma_format_idc == 3 ? 12 : 8;
      for (int i = 0; i < lists && br.ok(); ++i) {
        if (br.Flag()) skipScalingList(br, i < 6 ? 16 : 64);
      }
    }
  }
  br.UE();  // log2_max_frame_num_minus4
  uint32_t pocType = br.UE();
  if (pocType == 0) {
    br.UE();
  } else if (pocType == 1) {
    br.Skip(1);
    br.SE();
    br.SE();
    uint32_t cycle = br.UE();
    if (cycle > 255) return Fail("h264 sps: bad poc cycle");
    for (uint32_t i = 0; i < cycle && br.ok(); ++i) br.SE();
  } else if (pocType > 2) {
    return Fail("h264 sps: bad poc type");
  }
  br.UE();     // max_num_ref_frames
  br.Skip(1);  // gaps_in_frame_num_value_allowed_flag
  int64_t widthMbs = int64_t(br.UE()) + 1;
  int64_t heightMapUnits = int64_t(br.UE()) + 1;
  bool frameMbsOnly = br.Flag();
  if (!frameMbsOnly) br.Skip(1);
  br.Skip(1);  // direct_8x8_inference_flag
  int64_t cropL = 0, cropR = 0, cropT = 0, cropB = 0;
  if (br.Flag()) cropL = br.UE(), cropR = br.UE(), cropT = br.UE(), cropB = br.UE();
  if (!br.ok()) return Fail("h264 sps: truncated");

  uint32_t chromaArrayType = separatePlanes ? 0 : info.chroma_format_idc;
  int64_t cropX = 1, cropY = 2 - frameMbsOnly;
  if (chromaArrayType != 0) {
    cropX = chromaArrayType == 3 ? 1 : 2;
    cropY *= chromaArrayType == 1 ? 2 : 1;
  }
  auto w = dimension(widthMbs * 16 - cropX * (cropL + cropR));
  auto h = dimension((2 - frameMbsOnly) * heightMapUnits * 16 - cropY * (cropT + cropB));
  if (!w || !h) return Fail("h264 sps: picture size out of range");
  info.width = *w;
  info.height = *h;
  return info;
}

Result<H265SpsInfo> ParseH265Sps(std::span<const uint8_t> nal) {
  if (nal.size() < 3 || ((nal[0] >> 1) & 0x3F) != 33) return Fail("not an h265 sps");
  auto rbsp = unescape(nal.subspan(2));
  BitReader br(rbsp);
  H265SpsInfo info;
  br.Skip(4);  // sps_video_parameter_set_id
  uint32_t maxSubLayersMinus1 = br.U(3);
  info.num_temporal_layers = uint8_t(maxSubLayersMinus1 + 1);
  info.temporal_id_nested = br.Flag();
  info.profile_space_tier_idc = uint8_t(br.U(8));
  info.compatibility_flags = br.U(32);
  for (auto& b : info.constraint_flags) b = uint8_t(br.U(8));
  info.level_idc = uint8_t(br.U(8));
  bool profilePresent[8] = {}, levelPresent[8] = {};
  for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    profilePresent[i] = br.Flag();
    levelPresent[i] = br.Flag();
  }
  if (maxSubLayersMinus1 > 0) br.Skip(2 * (8 - maxSubLayersMinus1));
  for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    if (profilePresent[i]) br.Skip(88);
    if (levelPresent[i]) br.Skip(8);
  }
  br.UE();  // sps_seq_parameter_set_id
  info.chroma_format_idc = br.UE();
  if (info.chroma_format_idc > 3) return Fail("h265 sps: bad chroma format");
  bool separatePlanes = info.chroma_format_idc == 3 && br.Flag();
  int64_t width = br.UE(), height = br.UE();
  int64_t winL = 0, winR = 0, winT = 0, winB = 0;
  if (br.Flag()) winL = br.UE(), winR = br.UE(), winT = br.UE(), winB = br.UE();
  info.bit_depth_luma = br.UE() + 8;
  info.bit_depth_chroma = br.UE() + 8;
  if (!br.ok()) return Fail("h265 sps: truncated");

  uint32_t chromaArrayType = separatePlanes ? 0 : info.chroma_format_idc;
  int64_t subW = (chromaArrayType == 1 || chromaArrayType == 2) ? 2 : 1;
  int64_t subH = chromaArrayType == 1 ? 2 : 1;
  auto w = dimension(width - subW * (winL + winR));
  auto h = dimension(height - subH * (winT + winB));
  if (!w || !h) return Fail("h265 sps: picture size out of range");
  info.width = *w;
  info.height = *h;
  return info;
}

Result<AudioConfig> ParseAudioSpecificConfig(std::span<const uint8_t> asc) {
  static constexpr uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                          22050, 16000, 12000, 11025, 8000,  7350};
  BitReader br(asc);
  AudioConfig cfg;
  cfg.object_type = br.U(5);
  if (cfg.object_type == 31) cfg.object_type = 32 + br.U(6);
  uint32_t index = br.U(4);
  if (index == 15) {
    cfg.sample_rate = br.U(24);
  } else if (index < 13) {
    cfg.sample_rate = kRates[index];
  } else {
    return Fail("audio specific config: reserved sampling frequency index");
  }
  cfg.channel_config = br.U(4);
  if (!br.ok()) return Fail("audio specific config: truncated");
  return cfg;
}

}  // namespace nvr::fmp4
