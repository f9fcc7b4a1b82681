// HLSSource against ffmpeg-made HLS streams served by python's http.server.

#include <gtest/gtest.h>

#include <mutex>

#include "server/internal/capture/hls_source.h"
#include "test/fixtures/hls/hls_fixture.h"
#include "test/peers/limits_camera.h"
#include "test/support/log_capture.h"
#include "test/support/temp_dir.h"

namespace nvr::capture {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Filled by the callbacks under mu. frameAt[i] is the moment frames[i] came, and frames[0] is the
// parameter-set announcement, so the timed frames start at index 1.
struct Delivered {
  std::mutex mu;
  std::vector<FramePtr> frames;
  std::vector<AudioFrame> audio;
  std::vector<Steady::time_point> frameAt;
  // Largest distance between an audio frame's PTS and the last video DTS when it came.
  int64_t worstAudioSkew90k = 0;
};

// An H.264 type is the low five bits of the first byte (0x67 gives 7). An H.265 type is the six
// bits above the lowest one (0x40 gives 32). The unit must hold at least one byte.
int unitType(VideoCodec c, ByteView u) {
  return c == VideoCodec::H264 ? u[0] & 0x1F : (u[0] >> 1) & 0x3F;
}

TEST(HLSSourcePeer, DeliversParameterSetsPacedFramesAndAlignedAudio) {
  struct Case {
    std::string_view name;
    testfix::HLSRecipe recipe;
    VideoCodec codec;
  };
  // Both codecs run in both segment formats, and one case puts audio first. Only the 6 s case
  // reaches the pacing check at the end of the loop.
  for (const Case& c : {
           Case{"h264-ts-6s",
                {.video = "libx264", .segments = "mpegts", .seconds = 6},
                VideoCodec::H264},
           Case{"h264-fmp4",
                {.video = "libx264", .segments = "fmp4", .seconds = 2},
                VideoCodec::H264},
           Case{"h265-ts-audio-first",
                {.video = "libx265", .segments = "mpegts", .seconds = 2, .audio_first = true},
                VideoCodec::H265},
           Case{"h265-fmp4",
                {.video = "libx265", .segments = "fmp4", .seconds = 2},
                VideoCodec::H265},
       }) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    auto dir = tmp.Path() / "media";
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(testfix::MakeHLS(dir, c.recipe));
    testfix::HTTPDirServer server(dir);
    ASSERT_NE(server.Port(), 0);

    Delivered got;
    auto logs = std::make_shared<testsupport::LogCapture>();
    HLSSource source(server.URL("index.m3u8"), testsupport::LoggerTo(logs));
    Steady::time_point start = Steady::now();
    Status st = source.Run(
        Context(),
        [&](FramePtr f) {
          std::lock_guard lock(got.mu);
          got.frameAt.push_back(Steady::now());
          got.frames.push_back(std::move(f));
        },
        [&](AudioFrame a) {
          std::lock_guard lock(got.mu);
          // Audio is compared only once a timed frame is in: the announcement has DTS 0 and says
          // nothing about the stream's position. Config audio carries no media time either.
          if (!a.IsConfig && got.frames.size() > 1) {
            got.worstAudioSkew90k =
                std::max(got.worstAudioSkew90k, std::abs(a.PTS - got.frames.back()->DTS));
          }
          got.audio.push_back(std::move(a));
        });
    // A playlist that comes to its end still ends Run with an error, so even the good case expects
    // a failed status.
    ASSERT_FALSE(st);
    // What libavformat and the server said, should a frame be missing.
    std::string said = server.Log();
    for (const auto& line : logs->WithMsg("hls: libavformat")) said += line.dump() + "\n";
    EXPECT_NE(st.error().Message().find("End of file"), std::string::npos) << st.error().Message();

    std::lock_guard lock(got.mu);
    ASSERT_GT(got.frames.size(), 1u) << said;
    const Frame& params = *got.frames[0];
    EXPECT_EQ(params.Codec, c.codec);
    EXPECT_EQ(params.PTS, 0);
    EXPECT_EQ(params.DTS, 0);
    std::vector<int> types;
    for (ByteView u : params.AU) types.push_back(unitType(c.codec, u));
    // Order counts as well as content: SPS then PPS for H.264, and VPS, SPS, PPS for H.265.
    const std::vector<int> want =
        c.codec == VideoCodec::H264 ? std::vector<int>{7, 8} : std::vector<int>{32, 33, 34};
    EXPECT_EQ(types, want);
    // One announcement plus 25 frames a second: 151 for the 6 s case, 51 for the 2 s ones.
    EXPECT_EQ(got.frames.size(), size_t(1 + 25 * c.recipe.seconds)) << said;
    // Starts at 2 because the step from the announcement's DTS 0 to the first timed frame is no
    // frame interval.
    for (size_t i = 2; i < got.frames.size(); ++i) {
      EXPECT_EQ(got.frames[i]->DTS - got.frames[i - 1]->DTS, 3600) << i;  // 25 fps at 90 kHz
    }

    ASSERT_FALSE(got.audio.empty());
    EXPECT_TRUE(got.audio[0].IsConfig);
    // 0x12 is 00010 010 in bits: object type 2, then the top three bits of frequency index 4,
    // whose last bit is in the next byte.
    EXPECT_EQ(got.audio[0].Data.at(0).at(0), 0x12);  // AAC-LC at 44.1 kHz
    // AAC-LC packs 1024 samples a frame, about 43 frames a second at 44.1 kHz, so 40 leaves some
    // room.
    EXPECT_GT(got.audio.size(), size_t(40 * c.recipe.seconds));
    // Paced against the same base as video: never far from the picture.
    EXPECT_LT(got.worstAudioSkew90k, 45000);

    if (c.recipe.seconds == 6) {
      // Downloaded in one go, delivered over the stream's own duration (loosely).
      auto spread = got.frameAt.back() - got.frameAt[1];
      // Measured from the first timed frame: the last of 150 is due 149 steps of 40 ms later, 5.96
      // s. Without pacing the spread would shrink to the download time.
      EXPECT_GT(spread, 4s);
      EXPECT_LT(Steady::now() - start, 30s);
    }
  }
}

TEST(HLSSourcePeer, CancellationEndsRunWithTheContextError) {
  testsupport::TempDir tmp;
  auto dir = tmp.Path() / "media";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(testfix::MakeHLS(dir, {.seconds = 6}));
  testfix::HTTPDirServer server(dir);
  HLSSource source(server.URL("index.m3u8"), log::Logger());
  Context ctx = Context().WithCancel();
  std::atomic<int> frames{0};
  // Run holds the calling thread until the source ends, so the cancel has to come from another
  // one.
  std::thread stopper([&] {
    while (frames < 10) std::this_thread::sleep_for(5ms);
    ctx.Cancel();
  });
  Status st = source.Run(
      ctx, [&](FramePtr) { ++frames; }, nullptr);
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled)) << st.error().Message();
  // The stream has 150 frames. Paced at 25 a second, the tenth comes about 0.4 s in, so a prompt
  // stop stays far below 100, while frames released unpaced could run past it.
  EXPECT_LT(frames.load(), 100);
}

TEST(HLSSourcePeer, NoVideoTrackIsAnError) {
  testsupport::TempDir tmp;
  auto dir = tmp.Path() / "media";
  std::filesystem::create_directories(dir);
  // The only input is a sine tone encoded as AAC, so the playlist is valid but has no video stream
  // to pick.
  ASSERT_TRUE(
      testfix::Run("ffmpeg -nostdin -v error -f lavfi -i sine -t 2 -c:a aac -f hls -hls_time 2 "
                   "-hls_playlist_type vod '" +
                   (dir / "index.m3u8").string() + "'"));
  testfix::HTTPDirServer server(dir);
  HLSSource source(server.URL("index.m3u8"), log::Logger());
  Status st = source.Run(
      Context(), [](FramePtr) {}, [](AudioFrame) {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no supported video track (H264/H265) found in HLS stream");
}

// A playlist past the client's bounds ends the source with the client's error,
// which the session shows as the camera's.
TEST(HLSSourcePeer, APlaylistPastItsBoundsEndsTheSource) {
  testsupport::TempDir tmp;
  auto dir = tmp.Path() / "media";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(testfix::MakeHLS(dir, {.seconds = 2}));
  testpeers::LimitsCamera camera("limits_hls.py", {dir.string()}, tmp.Path());
  HLSSource source("http://" + camera.Address() + "/entries/1000000.m3u8", log::Logger());
  Status st = source.Run(
      Context(), [](FramePtr) {}, [](AudioFrame) {});
  ASSERT_FALSE(st);
  // The text is compared whole, so the client's error must reach the caller without a prefix.
  EXPECT_EQ(st.error().Message(), "playlist of more than 10000 entries");
}

// What libavformat says while it reads a camera's stream is that camera's log
// line: a missing segment is reported with the camera's id.
TEST(HLSSourcePeer, LibavLinesAreTheCamerasOwn) {
  testsupport::TempDir tmp;
  auto dir = tmp.Path() / "media";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(testfix::MakeHLS(dir, {.audio = false, .seconds = 4}));
  // Removed after the playlist was written, so the playlist still lists the segment and the server
  // answers 404 for it.
  std::filesystem::remove(dir / "index1.ts");
  testfix::HTTPDirServer server(dir);
  auto logs = std::make_shared<testsupport::LogCapture>();
  HLSSource source(server.URL("index.m3u8"),
                   testsupport::LoggerTo(logs).With({{"camera_id", "cam-1"}}));
  (void)source.Run(
      Context(), [](FramePtr) {}, nullptr);
  auto lines = logs->WithMsg("hls: libavformat");
  // Also guards lines.front() in the last message, which needs at least one line.
  ASSERT_FALSE(lines.empty());
  bool missing = false;
  for (auto& l : lines) {
    // The id was attached to the logger handed to the source, so each libavformat line has to go
    // through that logger and not a process-wide one.
    EXPECT_EQ(l["camera_id"], "cam-1");
    // One line with the 404 is enough; libavformat may log others around it.
    missing = missing || l["line"].get<std::string>().find("404") != std::string::npos;
  }
  EXPECT_TRUE(missing) << lines.front().dump();
}

}  // namespace
}  // namespace nvr::capture
