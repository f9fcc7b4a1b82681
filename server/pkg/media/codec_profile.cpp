/*
 * Fills one table of functions for H.264 and one for H.265 and keeps them in a process-wide map
 * keyed by codec. NewFrame looks up the table, runs its tests over the units once and stores the
 * answers and borrowed views in the frame. VideoParams instead owns copies of the parameter sets
 * and hands them to its table for readiness, the track description and the codecs text.
 */
#include "server/pkg/media/codec_profile.h"

#include <map>

#include "server/platform/codec/h264.h"
#include "server/platform/codec/h265.h"
#include "server/platform/codec/rtp_h264.h"
#include "server/platform/codec/rtp_h265.h"

namespace nvr::media {
namespace {

using codec::H264NalTypeOf;
using codec::H265NalTypeOf;

// H.264

ParamSets extractParams(NalUnits au) {
  ParamSets p;
  for (ByteView n : au) {
    if (n.empty()) continue;
    uint8_t t = H264NalTypeOf(n);
    // A later set of the same kind overwrites an earlier one: for SPS a, SPS b, PPS the result
    // holds b.
    if (t == codec::kH264SPS) p.SPS = n;
    if (t == codec::kH264PPS) p.PPS = n;
  }
  return p;
}

bool isKeyframe(NalUnits au) {
  for (ByteView n : au) {
    if (!n.empty() && H264NalTypeOf(n) == codec::kH264IDR) return true;
  }
  return false;
}

bool hasVideoSlice(NalUnits au) {
  for (ByteView n : au) {
    // The type is read before the emptiness test, so the helper has to accept an empty unit; the
    // tests expect type 0 for one.
    uint8_t t = H264NalTypeOf(n);
    if (!n.empty() && t >= 1 && t <= 5) return true;
  }
  return false;
}

std::vector<ByteView> filterNonVCL(NalUnits au) {
  std::vector<ByteView> out;
  out.reserve(au.size());
  for (ByteView n : au) {
    uint8_t t = H264NalTypeOf(n);
    if (n.empty() || t == codec::kH264SPS || t == codec::kH264PPS) continue;
    out.push_back(n);
  }
  return out;
}

bool paramsReady(ByteView, ByteView sps, ByteView pps) { return !sps.empty() && !pps.empty(); }

TrackCodec newFMP4Codec(ByteView, ByteView sps, ByteView pps) {
  // Copies the bytes, so the description can outlive the access unit the views point into.
  return H264TrackCodec{Bytes(sps.begin(), sps.end()), Bytes(pps.begin(), pps.end())};
}

std::string codecString(ByteView, ByteView sps, ByteView) { return codec::H264CodecString(sps); }

std::unique_ptr<codec::Payloader> newPayloader() {
  return std::make_unique<codec::H264Payloader>();
}

// Parameter sets pass this test, the reverse of filterNonVCL, which drops them and keeps SEI and
// AUD.
bool shouldSkipNAL(ByteView n) {
  uint8_t t = H264NalTypeOf(n);
  return n.empty() || t == codec::kH264SEI || t == codec::kH264AUD;
}

uint8_t nalType(ByteView n) { return H264NalTypeOf(n); }

// H.265: every test skips units shorter than 2 bytes.

ParamSets extractH265Params(NalUnits au) {
  ParamSets p;
  for (ByteView n : au) {
    if (n.size() < 2) continue;
    uint8_t t = H265NalTypeOf(n);
    if (t == codec::kH265VPS) p.VPS = n;
    if (t == codec::kH265SPS) p.SPS = n;
    if (t == codec::kH265PPS) p.PPS = n;
  }
  return p;
}

bool isH265Keyframe(NalUnits au) {
  for (ByteView n : au) {
    uint8_t t = H265NalTypeOf(n);
    // Types 22 and 23 do not count as keyframes here, yet hasH265VideoSlice accepts them as
    // picture data.
    if (n.size() >= 2 && t >= 16 && t <= 21) return true;
  }
  return false;
}

bool hasH265VideoSlice(NalUnits au) {
  for (ByteView n : au) {
    // The type sits in bits 1 to 6, so 0x40 is its top bit, clear for types 0 to 31: type 19 gives
    // 0x26 and passes, type 32 (VPS) gives 0x40 and fails.
    if (n.size() >= 2 && (n[0] & 0x40) == 0) return true;
  }
  return false;
}

std::vector<ByteView> filterH265NonVCL(NalUnits au) {
  std::vector<ByteView> out;
  out.reserve(au.size());
  for (ByteView n : au) {
    if (n.size() < 2) continue;
    uint8_t t = H265NalTypeOf(n);
    if (t == codec::kH265VPS || t == codec::kH265SPS || t == codec::kH265PPS) continue;
    out.push_back(n);
  }
  return out;
}

bool h265ParamsReady(ByteView vps, ByteView sps, ByteView pps) {
  return !vps.empty() && !sps.empty() && !pps.empty();
}

TrackCodec newH265FMP4Codec(ByteView vps, ByteView sps, ByteView pps) {
  return H265TrackCodec{Bytes(vps.begin(), vps.end()), Bytes(sps.begin(), sps.end()),
                        Bytes(pps.begin(), pps.end())};
}

std::unique_ptr<codec::Payloader> newH265Payloader() {
  return std::make_unique<codec::H265Payloader>();
}

bool shouldSkipH265NAL(ByteView n) {
  uint8_t t = H265NalTypeOf(n);
  return n.size() < 2 || t == codec::kH265PrefixSEI || t == codec::kH265AUD;
}

uint8_t h265NalType(ByteView n) { return H265NalTypeOf(n); }

// Built on the first call by copying both profiles; initialization of a function-local static runs
// once even when several tasks arrive together.
std::map<VideoCodec, VideoCodecProfile>& registry() {
  static std::map<VideoCodec, VideoCodecProfile> r = [] {
    std::map<VideoCodec, VideoCodecProfile> m;
    m[kH264Profile.Codec] = kH264Profile;
    m[kH265Profile.Codec] = kH265Profile;
    return m;
  }();
  return r;
}

}  // namespace

std::string h265CodecString(ByteView vps, ByteView, ByteView) {
  return codec::H265CodecString(vps, true);
}

const VideoCodecProfile kH264Profile{
    .Codec = VideoCodec::H264,
    .MimeType = "video/H264",
    .ExtractParams = extractParams,
    .IsKeyframe = isKeyframe,
    .HasVideoSlice = hasVideoSlice,
    .FilterNonVCL = filterNonVCL,
    .ParamsReady = paramsReady,
    .NewFMP4Codec = newFMP4Codec,
    .CodecString = codecString,
    .NewPayloader = newPayloader,
    .ShouldSkipNAL = shouldSkipNAL,
    .NALType = nalType,
};

const VideoCodecProfile kH265Profile{
    .Codec = VideoCodec::H265,
    .MimeType = "video/H265",
    .ExtractParams = extractH265Params,
    .IsKeyframe = isH265Keyframe,
    .HasVideoSlice = hasH265VideoSlice,
    .FilterNonVCL = filterH265NonVCL,
    .ParamsReady = h265ParamsReady,
    .NewFMP4Codec = newH265FMP4Codec,
    .CodecString = h265CodecString,
    .NewPayloader = newH265Payloader,
    .ShouldSkipNAL = shouldSkipH265NAL,
    .NALType = h265NalType,
};

// Assigns into the existing map node, so a pointer from an earlier GetCodecProfile stays valid and
// shows the new profile.
void RegisterCodecProfile(const VideoCodecProfile& profile) { registry()[profile.Codec] = profile; }

const VideoCodecProfile* GetCodecProfile(VideoCodec codec) {
  auto& r = registry();
  auto it = r.find(codec);
  return it == r.end() ? nullptr : &it->second;
}

bool VideoParams::Ready() const { return Profile && Profile->ParamsReady(VPS, SPS, PPS); }

std::optional<TrackCodec> VideoParams::FMP4Codec() const {
  if (!Profile) return std::nullopt;
  // Readiness is not checked here: with the built-in profiles, missing sets come out as empty ones
  // in the description.
  return Profile->NewFMP4Codec(VPS, SPS, PPS);
}

FramePtr NewFrame(VideoCodec codec, codec::NalBuffer au, int64_t pts, int64_t dts, Time arrival) {
  auto f = std::make_shared<Frame>();
  f->Codec = codec;
  // The buffer moves in before any view is taken, because the views below must point into storage
  // the frame owns.
  f->AU = std::move(au);
  f->PTS = pts;
  f->DTS = dts;
  f->Arrival = arrival;
  if (const VideoCodecProfile* p = GetCodecProfile(codec)) {
    NalUnits units = f->AU.Units();
    // A registered profile must supply the four functions used here; they are called without a
    // null test.
    f->Keyframe = p->IsKeyframe(units);
    f->HasVideoSlice = p->HasVideoSlice(units);
    ParamSets ps = p->ExtractParams(units);
    f->VPS = ps.VPS, f->SPS = ps.SPS, f->PPS = ps.PPS;
    f->Samples = p->FilterNonVCL(units);
  }
  return f;
}

FramePtr NewFrame(VideoCodec codec, std::span<const Bytes> au, int64_t pts, int64_t dts) {
  // Arrival keeps its default, the epoch.
  return NewFrame(codec, codec::NalBuffer::Of(au), pts, dts);
}

std::string VideoParams::CodecString() const {
  if (!Profile) return "";
  return Profile->CodecString(VPS, SPS, PPS);
}

}  // namespace nvr::media
