// The sink's video packets read back by GStreamer's own H.264 depacketiser.

#include <gtest/gtest.h>

#include "server/internal/capture/webrtc_sink.h"
#include "server/platform/hls/units.h"
#include "test/fixtures/fmp4/elementary.h"
#include "test/fixtures/hls/hls_fixture.h"
#include "test/support/temp_dir.h"

namespace nvr::capture {
namespace {

// Plays a recorded H.264 stream into the sink one access unit at a time, writes the packets it
// publishes to a file, and has a GStreamer pipeline turn them back into an Annex B stream. The NAL
// units read back must equal, in order, those handed in less the ones the profile skips, and
// ffprobe must count 100 frames. Parameter sets reach the sink before the frame that carries them,
// and the viewer's queue is emptied after each frame.
TEST(WebRTCSinkPeer, GStreamerDepayloadsTheOriginalAccessUnits) {
  const VideoCodecProfile& prof = kH264Profile;
  auto aus = testfixtures::AccessUnits(testfixtures::ReadFixture("h264.h264"), false);
  PacketHub hub;
  AudioPacketHub audioHub;
  auto q = hub.Subscribe("viewer");
  webRTCSink sink(hub, audioHub, log::Logger(), "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  VideoParams params{.Codec = VideoCodec::H264, .Profile = &prof};

  std::string stream;  // RFC 4571 framing: a 16-bit length before each packet
  std::vector<Bytes> want;
  int64_t t = 0;
  for (const auto& au : aus) {
    ParamSets ps = prof.ExtractParams(testfixtures::Views(au));
    // An access unit without an SPS keeps the current sets, and a repeat of the same sets is not
    // announced again.
    if (!ps.SPS.empty() &&
        (!std::ranges::equal(ps.SPS, params.SPS) || !std::ranges::equal(ps.PPS, params.PPS))) {
      params.SPS.assign(ps.SPS.begin(), ps.SPS.end());
      params.PPS.assign(ps.PPS.begin(), ps.PPS.end());
      sink.OnVideoParams(params);
    }
    if (!prof.HasVideoSlice(testfixtures::Views(au))) continue;
    ASSERT_TRUE(sink.OnFrame(NewFrame(VideoCodec::H264, au, t, t)));
    // 3600 ticks of the 90 kHz clock are 40 ms, a rate of 25 pictures a second.
    t += 3600;
    for (const Bytes& n : au) {
      if (!prof.ShouldSkipNAL(n)) want.push_back(n);
    }
    while (auto p = q->TryRecv()) {
      codec::ByteView wire = (*p)->raw;
      // High byte first: a packet of 300 bytes (0x012C) is preceded by 0x01 0x2C.
      stream.push_back(char(wire.size() >> 8));
      stream.push_back(char(wire.size() & 0xFF));
      stream.append(wire.begin(), wire.end());
    }
  }

  testsupport::TempDir tmp;
  auto in = tmp.Path() / "video.rtp", out = tmp.Path() / "video.h264";
  testsupport::WriteFile(in, stream);
  ASSERT_TRUE(testfix::Run(
      "gst-launch-1.0 -q filesrc location='" + in.string() +
      "' ! 'application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=H264,payload=96' "
      "! rtpstreamdepay ! rtph264depay ! 'video/x-h264,stream-format=byte-stream,alignment=au' "
      "! filesink location='" +
      out.string() + "' > /dev/null 2>&1"));
  std::string got = testsupport::ReadFile(out);
  auto nalus =
      hls::units::SplitAnnexB(std::span(reinterpret_cast<const uint8_t*>(got.data()), got.size()));
  EXPECT_EQ(nalus, want);
  EXPECT_EQ(testfix::Output("ffprobe -v error -count_frames -select_streams v "
                            "-show_entries stream=nb_read_frames -of csv=p=0 '" +
                            out.string() + "' 2>&1"),
            "100\n");
}

}  // namespace
}  // namespace nvr::capture
