/*
 * Checks both built-in profiles through the registry, as callers reach them, then VideoParams and
 * the replacement of a registry entry. Short hand-written units stand for whole access units,
 * since the tests look at little more than the leading bytes. The registry is shared by the whole
 * process, so the test that changes it puts the original profile back.
 */
#include "server/pkg/media/codec_profile.h"

#include <gtest/gtest.h>

#include "server/platform/codec/rtp_h264.h"

namespace nvr::media {
namespace {

// The low five bits of the first byte give the H.264 type: 0x67 is 7 (SPS), 0x68 is 8 (PPS), 0x65
// is 5 (IDR) and 0x41 is 1 (an ordinary slice).
const Bytes kSPS = {0x67, 0x64, 0x00, 0x1F, 0xAC};
const Bytes kSPS2 = {0x67, 0x42, 0xC0, 0x1E, 0xAB};
const Bytes kPPS = {0x68, 0xEE, 0x3C, 0x80};
const Bytes kSEI = {0x06, 0x05, 0x01};
const Bytes kIDR = {0x65, 0x88, 0x84};
const Bytes kSlice = {0x41, 0x9A, 0x02};
const Bytes kAUD = {0x09, 0xF0};

// The profile functions read views; the cases are written as byte strings.
std::vector<ByteView> units(const std::vector<Bytes>& au) { return {au.begin(), au.end()}; }
// Copies a view into owned bytes so that its contents can be compared with the constants.
Bytes bytes(ByteView v) { return Bytes(v.begin(), v.end()); }
std::vector<Bytes> bytes(const std::vector<ByteView>& v) {
  std::vector<Bytes> out;
  for (ByteView u : v) out.push_back(bytes(u));
  return out;
}

// H.265 units: the type sits in bits 1..6 of the first byte.
Bytes h265(uint8_t type) { return {uint8_t(type << 1), 0x01, 0xAF}; }

TEST(H264Profile, UnitTests) {
  const VideoCodecProfile* p = GetCodecProfile(VideoCodec::H264);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->MimeType, "video/H264");

  const std::vector<Bytes> key = {kSPS, kPPS, kSEI, kIDR};
  EXPECT_TRUE(p->IsKeyframe(units(key)));
  EXPECT_TRUE(p->HasVideoSlice(units(key)));
  // The views in ps point into the bytes of key, which lives to the end of the test; the temporary
  // list of views may go.
  ParamSets ps = p->ExtractParams(units(key));
  EXPECT_TRUE(ps.VPS.empty());
  EXPECT_EQ(bytes(ps.SPS), kSPS);
  EXPECT_EQ(bytes(ps.PPS), kPPS);
  EXPECT_EQ(bytes(p->FilterNonVCL(units(key))), (std::vector<Bytes>{kSEI, kIDR}));

  // The temporary units live until the end of the full expression, so the result is copied by
  // bytes() within it.
  EXPECT_EQ(bytes(p->ExtractParams(units(std::vector<Bytes>{kSPS, kSPS2, kPPS})).SPS), kSPS2)
      << "the last SPS";
  EXPECT_FALSE(p->HasVideoSlice(units(std::vector<Bytes>{kSPS, kPPS})));
  EXPECT_FALSE(p->IsKeyframe(units(std::vector<Bytes>{kAUD, kSlice})));
  // An empty unit in front must not end the search for a slice.
  EXPECT_TRUE(p->HasVideoSlice(units(std::vector<Bytes>{Bytes{}, kSlice})));
  EXPECT_EQ(bytes(p->FilterNonVCL(units(std::vector<Bytes>{Bytes{}, kAUD, kSlice}))),
            (std::vector<Bytes>{kAUD, kSlice}));

  // The three bytes after the SPS header, 64 00 1F, become the hex digits; with only two of them,
  // as in the next case, the text is empty.
  EXPECT_EQ(p->CodecString({}, kSPS, kPPS), "avc1.64001f");
  EXPECT_EQ(p->CodecString({}, Bytes{0x67, 0x64, 0x00}, kPPS), "") << "a 3-byte SPS";
  EXPECT_TRUE(p->ShouldSkipNAL(kSEI));
  EXPECT_TRUE(p->ShouldSkipNAL(kAUD));
  EXPECT_TRUE(p->ShouldSkipNAL(Bytes{}));
  EXPECT_FALSE(p->ShouldSkipNAL(kIDR));
  EXPECT_EQ(p->NALType(kIDR), 5);
  EXPECT_EQ(p->NALType(Bytes{}), 0);
  EXPECT_TRUE(p->ParamsReady({}, kSPS, kPPS));
  EXPECT_FALSE(p->ParamsReady({}, kSPS, {}));
}

TEST(H265Profile, UnitTests) {
  const VideoCodecProfile* p = GetCodecProfile(VideoCodec::H265);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->MimeType, "video/H265");
  struct Case {
    uint8_t type;
    bool keyframe, slice;
  };
  // Covers both sides of each limit: 16 to 21 are keyframes, 22 and 23 are only picture data, and
  // from 32 on (VPS, SEI) there is no picture.
  for (const Case& c : {Case{21, true, true}, Case{19, true, true}, Case{16, true, true},
                        Case{8, false, true}, Case{1, false, true}, Case{22, false, true},
                        Case{23, false, true}, Case{32, false, false}, Case{39, false, false}}) {
    SCOPED_TRACE(int(c.type));
    std::vector<Bytes> au = {h265(c.type)};
    EXPECT_EQ(p->IsKeyframe(units(au)), c.keyframe);
    EXPECT_EQ(p->HasVideoSlice(units(au)), c.slice);
  }
  const Bytes oneByte = {0x2A};  // would read as type 21
  // 0x2A shifted right by one is 21, a keyframe type, so only the length check can make these
  // answers false.
  EXPECT_FALSE(p->IsKeyframe(units(std::vector<Bytes>{oneByte})));
  EXPECT_FALSE(p->HasVideoSlice(units(std::vector<Bytes>{oneByte})));
  EXPECT_EQ(p->NALType(oneByte), 0);
  EXPECT_TRUE(p->ShouldSkipNAL(oneByte));

  const std::vector<Bytes> au = {h265(32), h265(33), h265(34), h265(39), oneByte, h265(19)};
  ParamSets ps = p->ExtractParams(units(au));
  EXPECT_EQ(bytes(ps.VPS), h265(32));
  EXPECT_EQ(bytes(ps.SPS), h265(33));
  EXPECT_EQ(bytes(ps.PPS), h265(34));
  // Of the six units the three parameter sets and the one-byte unit go; the SEI (39) stays, in its
  // original place before the picture (19).
  EXPECT_EQ(bytes(p->FilterNonVCL(units(au))), (std::vector<Bytes>{h265(39), h265(19)}));
  EXPECT_TRUE(p->ShouldSkipNAL(h265(39)));
  EXPECT_TRUE(p->ShouldSkipNAL(h265(35)));
  EXPECT_FALSE(p->ShouldSkipNAL(h265(19)));
  // A missing VPS matters here, whereas the H.264 profile ignores it.
  EXPECT_FALSE(p->ParamsReady({}, h265(33), h265(34)));
  EXPECT_TRUE(p->ParamsReady(h265(32), h265(33), h265(34)));
}

TEST(VideoParams, WithAndWithoutProfile) {
  VideoParams none;
  EXPECT_FALSE(none.Ready());
  EXPECT_FALSE(none.FMP4Codec());
  EXPECT_EQ(none.CodecString(), "");

  // The empty third member is the VPS, which H.264 does not need to be ready.
  VideoParams p{VideoCodec::H264, GetCodecProfile(VideoCodec::H264), {}, kSPS, kPPS};
  EXPECT_TRUE(p.Ready());
  auto track = p.FMP4Codec();
  ASSERT_TRUE(track);
  auto* h264 = std::get_if<H264TrackCodec>(&*track);
  ASSERT_NE(h264, nullptr);
  EXPECT_EQ(h264->SPS, kSPS);
  EXPECT_EQ(p.CodecString(), "avc1.64001f");
  auto payloader = p.Profile->NewPayloader();
  ASSERT_NE(payloader, nullptr);
  // A three-byte unit fits well within the 1200-byte limit, so it comes out as one payload,
  // unchanged.
  EXPECT_EQ(payloader->Payload(1200, units(std::vector<Bytes>{kIDR})), std::vector<Bytes>{kIDR});
}

TEST(Registry, RegisterReplaces) {
  VideoCodecProfile copy = *GetCodecProfile(VideoCodec::H265);
  // Taken before the replacement, to show that the entry is overwritten in place and keeps its
  // address.
  const VideoCodecProfile* before = GetCodecProfile(VideoCodec::H265);
  copy.MimeType = "video/test";
  RegisterCodecProfile(copy);
  EXPECT_EQ(GetCodecProfile(VideoCodec::H265), before) << "references stay valid";
  EXPECT_EQ(GetCodecProfile(VideoCodec::H265)->MimeType, "video/test");
  // Restores the shared entry for other tests in this process; the checks above are EXPECTs, so a
  // failure there still reaches this line.
  RegisterCodecProfile(kH265Profile);
  EXPECT_EQ(GetCodecProfile(VideoCodec::H265)->MimeType, "video/H265");
}

}  // namespace
}  // namespace nvr::media
