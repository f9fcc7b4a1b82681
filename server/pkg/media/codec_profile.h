#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/pkg/media/media.h"
#include "server/platform/codec/rtp.h"

namespace nvr::media {

using NalUnits = codec::NalViews;

// The parameter sets found in an access unit, borrowed from it; absent parts
// are empty (VPS always, for H.264).
struct ParamSets {
  ByteView VPS, SPS, PPS;
};

// The codec description of an fMP4 video track: what goes into avcC or hvcC.
struct H264TrackCodec {
  Bytes SPS, PPS;
};
struct H265TrackCodec {
  Bytes VPS, SPS, PPS;
};
using TrackCodec = std::variant<H264TrackCodec, H265TrackCodec>;

// Everything the pipeline needs to know about one video codec. All functions
// are pure and may run on any task at once.
struct VideoCodecProfile {
  VideoCodec Codec = VideoCodec::H264;
  std::string_view MimeType;  // "video/H264", "video/H265"
  ParamSets (*ExtractParams)(NalUnits au) = nullptr;
  bool (*IsKeyframe)(NalUnits au) = nullptr;
  bool (*HasVideoSlice)(NalUnits au) = nullptr;
  // The units without parameter sets, in order (SEI and AUD stay).
  std::vector<ByteView> (*FilterNonVCL)(NalUnits au) = nullptr;
  bool (*ParamsReady)(ByteView vps, ByteView sps, ByteView pps) = nullptr;
  TrackCodec (*NewFMP4Codec)(ByteView vps, ByteView sps, ByteView pps) = nullptr;
  // The codecs parameter for MSE clients.
  std::string (*CodecString)(ByteView vps, ByteView sps, ByteView pps) = nullptr;
  std::unique_ptr<codec::Payloader> (*NewPayloader)() = nullptr;
  // Units left out of WebRTC frames.
  bool (*ShouldSkipNAL)(ByteView nal) = nullptr;
  uint8_t (*NALType)(ByteView nal) = nullptr;
};

extern const VideoCodecProfile kH264Profile;
extern const VideoCodecProfile kH265Profile;

// The registry starts with the H.264 and H.265 profiles. Registering replaces
// the entry for the profile's codec; do it only at start-up, before any
// capture task runs (the registry is read without a lock).
void RegisterCodecProfile(const VideoCodecProfile& profile);
// The registered profile, or nullptr.
const VideoCodecProfile* GetCodecProfile(VideoCodec codec);

// The current parameter sets of a stream with its profile. Copies own their bytes.
struct VideoParams {
  VideoCodec Codec = VideoCodec::H264;
  const VideoCodecProfile* Profile = nullptr;
  Bytes VPS, SPS, PPS;

  // False without a profile, else the profile's ParamsReady.
  bool Ready() const;
  // Nothing without a profile.
  std::optional<TrackCodec> FMP4Codec() const;
  // Empty without a profile.
  std::string CodecString() const;
};

// Builds a frame and classifies it once with its codec's profile (nothing is
// classified for a codec without one: the pipeline drops such frames).
FramePtr NewFrame(VideoCodec codec, codec::NalBuffer au, int64_t pts, int64_t dts,
                  Time arrival = {});
// The same from separate units, copied into one buffer.
FramePtr NewFrame(VideoCodec codec, std::span<const Bytes> au, int64_t pts, int64_t dts);

// "hev1.<profile>.<compat>.<L|H><level>.<constraint bytes>" from the VPS
// (ISO/IEC 14496-15 annex E).
std::string h265CodecString(ByteView vps, ByteView sps, ByteView pps);

}  // namespace nvr::media
