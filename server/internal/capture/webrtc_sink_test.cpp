/*
 * Drives the sink from its input side and judges it by the RTP packets that arrive on hub
 * subscriptions. Video comes from recorded streams: the tests announce the parameters, subscribe,
 * send frames, drain the queue and rebuild the access units with the project's own depacketisers.
 * Audio tests send AAC frames and look at the numbering of the Opus packets that come out, or at
 * the log when no transcoder can be made. The order of calls matters throughout, since frames sent
 * before a subscription or before the parameters yield no packets.
 */
#include "server/internal/capture/webrtc_sink.h"

#include <gtest/gtest.h>

#include "server/platform/codec/rtp_h264.h"
#include "server/platform/codec/rtp_h265.h"
#include "test/fixtures/fmp4/elementary.h"
#include "test/support/log_capture.h"

namespace nvr::capture {
namespace {

constexpr std::string_view kCamera = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

struct Video {
  VideoParams params;
  std::vector<std::vector<Bytes>> aus;  // as the camera sent them
};

// Splits the recorded stream into access units and keeps those with a video slice, so aus[0] is
// the first picture and not a lone group of parameter sets. The parameters are the first sets
// found; later ones in the stream are ignored.
Video load(bool h265) {
  const VideoCodecProfile& prof = h265 ? kH265Profile : kH264Profile;
  Video v;
  v.params.Codec = prof.Codec;
  v.params.Profile = &prof;
  for (auto& au : testfixtures::AccessUnits(
           testfixtures::ReadFixture(h265 ? "h265.h265" : "h264.h264"), h265)) {
    ParamSets ps = prof.ExtractParams(testfixtures::Views(au));
    if (!ps.SPS.empty() && v.params.SPS.empty()) {
      v.params.VPS.assign(ps.VPS.begin(), ps.VPS.end()),
          v.params.SPS.assign(ps.SPS.begin(), ps.SPS.end()),
          v.params.PPS.assign(ps.PPS.begin(), ps.PPS.end());
    }
    // The move comes last because au is still read by the lines above.
    if (prof.HasVideoSlice(testfixtures::Views(au))) v.aus.push_back(std::move(au));
  }
  return v;
}

// Takes what is queued at this moment and does not wait, so it relies on the sink having published
// a frame's packets by the time OnFrame returns.
std::vector<codec::SharedRtpPacket> drain(PacketHub::Queue& q) {
  std::vector<codec::SharedRtpPacket> out;
  while (auto p = q.TryRecv()) out.push_back(std::move(*p));
  return out;
}

// Our own depacketiser: the access units the packets carry.
std::vector<std::vector<Bytes>> depacketize(VideoCodec codec,
                                            const std::vector<codec::SharedRtpPacket>& pkts) {
  // Both depacketisers start fresh on each call, so pkts has to hold whole access units: one begun
  // in an earlier call cannot be finished here.
  codec::H264Depacketizer d264;
  codec::H265Depacketizer d265;
  std::vector<std::vector<Bytes>> aus;
  for (const auto& p : pkts) {
    auto au = codec == VideoCodec::H264 ? d264.Push(*p) : d265.Push(*p);
    if (au) {
      std::vector<Bytes>& units = aus.emplace_back();
      // The units are views, so their bytes are copied to outlive the depacketiser's next Push.
      for (ByteView u : au->nal_units) units.emplace_back(u.begin(), u.end());
    } else {
      // Asking for more packets is the normal answer in the middle of a unit; a different error
      // fails the test, but the loop goes on.
      EXPECT_TRUE(Is(au.error(), codec::ErrNeedMorePackets)) << au.error();
    }
  }
  return aus;
}

// The hubs are declared before the sink that is given them, so they are built first and destroyed
// last.
class WebRTCSinkTest : public ::testing::Test {
 protected:
  PacketHub hub;
  AudioPacketHub audioHub;
  webRTCSink sink{hub, audioHub, log::Logger(), std::string(kCamera)};
};

TEST_F(WebRTCSinkTest, KeyframesBecomePacketsOfAtMostTheMTUThatRebuildTheUnit) {
  for (bool h265 : {false, true}) {
    SCOPED_TRACE(h265 ? "h265" : "h264");
    // Each codec gets its own hubs and sink instead of the fixture's, so numbering and parameters
    // from the H.264 pass do not run into the H.265 pass.
    PacketHub h;
    AudioPacketHub ah;
    webRTCSink s(h, ah, log::Logger(), std::string(kCamera));
    Video v = load(h265);
    s.OnVideoParams(v.params);
    EXPECT_EQ(std::get<1>(h.VideoParams()), v.params.VPS);
    EXPECT_EQ(std::get<2>(h.VideoParams()), v.params.SPS);
    auto q = h.Subscribe("viewer");
    const auto& prof = *v.params.Profile;

    // The camera's first access unit carries its parameter sets in band.
    ASSERT_TRUE(prof.IsKeyframe(testfixtures::Views(v.aus[0])));
    const int64_t pts = (int64_t(1) << 32) + 12345;  // the timestamp is its low 32 bits
    ASSERT_TRUE(s.OnFrame(NewFrame(v.params.Codec, v.aus[0], pts, pts)));
    auto pkts = drain(*q);
    ASSERT_GT(pkts.size(), 1u);  // the keyframe is larger than one packet
    for (size_t i = 0; i < pkts.size(); ++i) {
      EXPECT_LE(pkts[i]->payload.size(), 1200u);
      EXPECT_EQ(pkts[i]->payload_type, 96);
      EXPECT_EQ(pkts[i]->timestamp, 12345u);
      EXPECT_EQ(pkts[i]->ssrc, cameraSSRC(kCamera));
      // The marker ends an access unit, so it may be set on the last packet alone.
      EXPECT_EQ(pkts[i]->marker, i + 1 == pkts.size());
      if (i > 0) {
        // Sequence numbers are 16 bits wide but the sum is computed as int: after 65535 it gives
        // 65536, which the cast brings back to 0.
        EXPECT_EQ(uint16_t(pkts[i]->sequence_number), uint16_t(pkts[i - 1]->sequence_number + 1));
      }
    }
    std::vector<Bytes> want;
    for (const Bytes& n : v.aus[0]) {
      if (!prof.ShouldSkipNAL(n)) want.push_back(n);
    }
    auto aus = depacketize(v.params.Codec, pkts);
    ASSERT_EQ(aus.size(), 1u);
    EXPECT_EQ(aus[0], want);

    // A later picture goes as it is, numbered on.
    ASSERT_TRUE(s.OnFrame(NewFrame(v.params.Codec, v.aus[1], pts + 3600, pts + 3600)));
    auto next = drain(*q);
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(uint16_t(next[0]->sequence_number), uint16_t(pkts.back()->sequence_number + 1));
    EXPECT_EQ(depacketize(v.params.Codec, next).size(), 1u);  // ends on the marker
  }
}

TEST_F(WebRTCSinkTest, KeyframeWithoutParameterSetsGetsTheCurrentOnes) {
  Video v = load(false);
  sink.OnVideoParams(v.params);
  auto q = hub.Subscribe("viewer");
  // The low five bits of a unit's first byte are its type: 0x09 is type 9, an access unit
  // delimiter, and 0x06 is type 6, SEI.
  const Bytes aud = {0x09, 0xF0}, sei = {0x06, 0x05, 0x01, 0x00, 0x80};
  std::vector<Bytes> idr;
  for (const Bytes& n : v.aus[0]) {
    // Type 5 is an IDR slice. Keeping only these strips the in-band parameter sets, so the ones
    // expected below can only come from OnVideoParams.
    if ((n[0] & 0x1F) == 5) idr.push_back(n);
  }
  ASSERT_FALSE(idr.empty());
  std::vector<Bytes> au = {aud, sei};
  au.insert(au.end(), idr.begin(), idr.end());
  ASSERT_TRUE(sink.OnFrame(NewFrame(VideoCodec::H264, au, 0, 0)));
  std::vector<Bytes> want = {v.params.SPS, v.params.PPS};
  want.insert(want.end(), idr.begin(), idr.end());
  auto aus = depacketize(VideoCodec::H264, drain(*q));
  ASSERT_EQ(aus.size(), 1u);
  EXPECT_EQ(aus[0], want);  // AUD and SEI left out, SPS and PPS in front
}

TEST_F(WebRTCSinkTest, NothingIsSentWithoutSubscribersOrForSkippedUnitsOnly) {
  Video v = load(false);
  sink.OnVideoParams(v.params);
  ASSERT_TRUE(sink.OnFrame(NewFrame(VideoCodec::H264, v.aus[1], 0, 0)));  // nobody watches
  auto q = hub.Subscribe("viewer");
  EXPECT_TRUE(drain(*q).empty());
  // The last unit has no bytes at all, so the sink must cope with a unit that lacks even a header
  // byte.
  ASSERT_TRUE(sink.OnFrame(
      NewFrame(VideoCodec::H264, std::vector<Bytes>{{0x09, 0xF0}, {0x06, 0x05, 0x00}, {}}, 0, 0)));
  EXPECT_TRUE(drain(*q).empty());
  // Frames that were never packetised for anyone do not count as dropped.
  EXPECT_EQ(hub.Dropped(), 0u);
}

TEST_F(WebRTCSinkTest, NoPayloaderBeforeTheParameters) {
  auto q = hub.Subscribe("viewer");
  // 0x65 is an IDR slice, so the frame is a keyframe and still yields nothing. OnFrame reports
  // success all the same: missing parameters are not an error.
  ASSERT_TRUE(sink.OnFrame(NewFrame(VideoCodec::H264, std::vector<Bytes>{{0x65, 0x88}}, 0, 0)));
  EXPECT_TRUE(drain(*q).empty());
}

// The same UUID in upper case gives the same SSRC, so the hash depends on its 16 bytes and not on
// how the text is spelled.
TEST(CameraSSRC, StableAndDistinctPerCamera) {
  EXPECT_EQ(cameraSSRC(kCamera), cameraSSRC("7C9E6679-7425-40DE-944B-E07FC1F90AE7"));
  EXPECT_NE(cameraSSRC(kCamera), cameraSSRC("16fd2706-8baf-433b-82eb-8c7fada847da"));
  // FNV-1a over 16 zero bytes, for the nil UUID.
  uint32_t h = 0x811C9DC5;
  // FNV-1a xors a byte in before each multiplication. A zero byte changes nothing, which leaves 16
  // multiplications modulo 2^32.
  for (int i = 0; i < 16; ++i) h *= 16777619u;
  EXPECT_EQ(cameraSSRC("00000000-0000-0000-0000-000000000000"), h);
}

TEST(AACSampleRate, Table) {
  struct Case {
    std::string_view name;
    Bytes asc;
    uint32_t want;
  };
  // The config opens with five bits of object type and four of rate index: 0x12 0x10 begins 00010
  // 0100, type 2 and index 4, which is 44100 Hz. Index 15 means the rate itself follows in 24
  // bits. That makes 33 bits, so five bytes are needed and four fall one bit short. A result of 0
  // stands for no usable rate.
  for (const Case& c : {Case{"44.1k", {0x12, 0x10}, 44100}, Case{"48k", {0x11, 0x90}, 48000},
                        Case{"8k", {0x15, 0x88}, 8000}, Case{"one byte", {0x12}, 0},
                        Case{"index 13", {0x16, 0x88}, 0},
                        Case{"explicit rate", {0x17, 0x80, 0x61, 0xA8, 0x08}, 50000},
                        Case{"explicit rate too short", {0x17, 0x80, 0x61, 0xA8}, 0},
                        // Escape object type 31 + 6 bits (AOT 32 + 0), then index 3.
                        Case{"escaped object type", {0xF8, 0x06, 0x00}, 48000},
                        Case{"escaped, too short", {0xF8, 0x06}, 0}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(aacSampleRate(c.asc), c.want);
  }
}

TEST_F(WebRTCSinkTest, AACBecomesOpusPacketsWhileAnyoneWatches) {
  auto audio = testfixtures::ParseAdts(testfixtures::ReadFixture("aac.adts"));
  sink.OnAudioConfig(AudioCodec::AAC, audio.asc);
  // A step of 1920 ticks at 90 kHz is 1024 samples at 48 kHz, one AAC frame. A failed ASSERT_TRUE
  // leaves only this lambda, not the test.
  auto feed = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      ASSERT_TRUE(sink.OnAudioFrame(std::make_shared<const AudioFrame>(
          AudioFrame{AudioCodec::AAC, {audio.frames[i]}, int64_t(i) * 1920, false})));
    }
  };
  feed(0, 10);                            // nobody watches: no transcoder work at all
  auto vq = hub.Subscribe("video-only");  // a video viewer keeps the transcoder running
  auto aq = audioHub.Subscribe("viewer");
  feed(10, 57);  // about one second
  std::vector<codec::SharedRtpPacket> pkts;
  while (auto p = aq->TryRecv()) pkts.push_back(std::move(*p));
  // Frames 10 to 56 are 47 * 1024 = 48128 samples at 48 kHz, about 50.1 Opus packets of 960
  // samples. The lower bound leaves room for samples still held in the transcoder.
  ASSERT_GE(pkts.size(), 40u);
  EXPECT_LE(pkts.size(), 51u);
  for (size_t i = 0; i < pkts.size(); ++i) {
    EXPECT_EQ(pkts[i]->payload_type, 111);
    // The xor with a nonzero constant guarantees that a camera's audio SSRC differs from its video
    // SSRC.
    EXPECT_EQ(pkts[i]->ssrc, cameraSSRC(kCamera) ^ 0xA0D10000);
    EXPECT_FALSE(pkts[i]->payload.empty());
    if (i > 0) {
      EXPECT_EQ(uint16_t(pkts[i]->sequence_number), uint16_t(pkts[i - 1]->sequence_number + 1));
      EXPECT_EQ(pkts[i]->timestamp - pkts[i - 1]->timestamp, 960u);
    }
  }
  // Starting at 1 also shows that the ten frames fed before anyone subscribed used up no numbers.
  EXPECT_EQ(pkts[0]->sequence_number, 1);

  // A new config replaces the transcoder: its packets number from 1 again.
  sink.OnAudioConfig(AudioCodec::AAC, audio.asc);
  feed(57, 80);
  std::vector<codec::SharedRtpPacket> after;
  while (auto p = aq->TryRecv()) after.push_back(std::move(*p));
  // The queue was emptied before the config changed, so after[0] is the first packet published
  // since then.
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0]->sequence_number, 1);
  sink.Close(Context());
}

// A config the decoder refuses fails the transcoder once: it is logged once
// and not tried again for every audio frame, until another config comes.
TEST(WebRTCSink, ATranscoderThatCannotStartIsLoggedOncePerConfig) {
  auto logs = std::make_shared<testsupport::LogCapture>();
  PacketHub hub;
  AudioPacketHub audioHub;
  webRTCSink sink(hub, audioHub, testsupport::LoggerTo(logs), std::string(kCamera));
  auto aq = audioHub.Subscribe("viewer");
  auto audio = testfixtures::ParseAdts(testfixtures::ReadFixture("aac.adts"));
  const Bytes refused{0x11, 0xF8};  // reserved channel configuration 15
  auto feed = [&] {
    for (size_t i = 0; i < 50; ++i) {
      // Each frame is still accepted while no transcoder can be made, so broken audio does not
      // surface as a frame error.
      ASSERT_TRUE(sink.OnAudioFrame(std::make_shared<const AudioFrame>(
          AudioFrame{AudioCodec::AAC, {audio.frames[i]}, int64_t(i) * 1920, false})));
    }
  };
  sink.OnAudioConfig(AudioCodec::AAC, refused);
  feed();
  EXPECT_EQ(logs->WithMsg("failed to create audio transcoder").size(), 1u);
  EXPECT_FALSE(aq->TryRecv());
  // The good config in between makes the refused one a change again, so one more failure is logged
  // for the next 50 frames.
  sink.OnAudioConfig(AudioCodec::AAC, audio.asc);
  sink.OnAudioConfig(AudioCodec::AAC, refused);
  feed();
  EXPECT_EQ(logs->WithMsg("failed to create audio transcoder").size(), 2u);
  sink.Close(Context());
}

}  // namespace
}  // namespace nvr::capture
