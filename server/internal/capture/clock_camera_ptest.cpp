// Cameras whose clocks and streams cannot be trusted, against the capture
// manager with a real database and storage path: a clock four times fast over
// RTSP, an RTSP stream that stops completing pictures, an HLS playlist whose
// entries restart their timestamps. The index never runs more than a segment
// ahead of the wall clock, its rows never overlap, and a camera that delivers
// no picture leaves "recording".

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "server/internal/capture/clock_camera_test_util.h"
#include "server/internal/capture/local_files_test_util.h"
#include "server/internal/capture/manager.h"
#include "server/internal/capture/session_test_util.h"
#include "server/internal/storage/storage_testing.h"
#include "test/fixtures/hls/hls_fixture.h"
#include "test/support/temp_dir.h"

namespace nvr::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kSegment = 1s;

class CameraClockPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = storage::testing::OpenMigrated(dir_.Path() / "nvr.db");
    ASSERT_TRUE(pool_);
    store_ = storage::New(pool_);
    rows_ = std::make_unique<testing::storeRows>(*store_);
    files_ = std::make_unique<testing::localFiles>((dir_.Path() / "media").string());
    m_ = newManager(root_, *rows_, *files_, *rows_, log::Logger(logs_),
                    Config{.SegmentDuration = kSegment, .OnEvent = events_.Func()}, {});
  }
  void TearDown() override { m_->StopAll(); }

  models::UUID start(std::string url) {
    models::Camera cam{.ID = models::UUID::New(), .Name = "hostile", .Enabled = true};
    cam.Streams.emplace();
    cam.Streams->push_back({.URL = std::move(url), .Role = "main"});
    EXPECT_TRUE(store_->CreateCamera(Context(), cam));
    EXPECT_TRUE(m_->Start(root_, cam));
    return cam.ID;
  }

  // The camera's next event of the type; nothing after 30 s.
  std::optional<testing::eventLog::Event> waitEvent(const models::UUID& cam,
                                                    std::string_view type) {
    for (Context ctx = Context().WithTimeout(30s);;) {
      auto e = events_.events->Recv(ctx);
      if (!e) return std::nullopt;
      if (e->camera == cam.String() && e->type == type) return *e;
    }
  }

  bool logged(std::string_view msg) {
    while (auto e = logs_->entries->TryRecv()) {
      if (e->msg == msg) return true;
    }
    return false;
  }

  // The camera's rows once it has stopped, in start order: none ends more
  // than a segment after now, and none overlaps the next.
  std::vector<models::Segment> checkedRows(const models::UUID& cam) {
    m_->StopAll();
    const Time now = std::chrono::system_clock::now();
    auto segs = store_->ListSegments(Context(), cam, Time(),
                                     Time(std::chrono::hours(24 * 365 * 100)), 1000);
    EXPECT_TRUE(segs);
    if (!segs) return {};
    for (size_t i = 0; i < segs->size(); ++i) {
      const models::Segment& s = (*segs)[i];
      EXPECT_LE(s.EndTime, now + kSegment)
          << "row " << i << " runs ahead of the wall clock by "
          << std::chrono::duration<double>(s.EndTime - now).count() << " s";
      if (i > 0) EXPECT_LE((*segs)[i - 1].EndTime, s.StartTime) << "rows " << i - 1 << " and " << i;
    }
    return *segs;
  }

  testsupport::TempDir dir_;
  std::shared_ptr<storage::Pool> pool_;
  std::unique_ptr<storage::Storage> store_;
  std::unique_ptr<testing::storeRows> rows_;
  std::unique_ptr<testing::localFiles> files_;
  testing::eventLog events_;
  std::shared_ptr<testing::recordingHandler> logs_ = std::make_shared<testing::recordingHandler>();
  Context root_;
  std::unique_ptr<Capturer> m_;
};

TEST_F(CameraClockPeer, AFastCameraClockNeverWritesTheIndexAheadOrOverItself) {
  testing::clockCamera camera({.speed = 4});
  ASSERT_TRUE(camera.Start());
  models::UUID cam = start(camera.URL());
  ASSERT_TRUE(waitEvent(cam, "rtsp_connected"));
  std::this_thread::sleep_for(5s);
  // The camera goes away and comes back: the next connection starts after the rows before.
  camera.Stop();
  ASSERT_TRUE(waitEvent(cam, "rtsp_error"));
  ASSERT_TRUE(camera.Start());
  ASSERT_TRUE(waitEvent(cam, "rtsp_connected"));
  std::this_thread::sleep_for(3s);
  auto rows = checkedRows(cam);
  EXPECT_GE(rows.size(), 4u);
  EXPECT_TRUE(logged("camera media runs ahead of the wall clock, dropping the excess"));
}

TEST_F(CameraClockPeer, AStreamThatStopsCompletingPicturesLeavesRecording) {
  testing::clockCamera camera({.stallAfterFrames = 75});
  ASSERT_TRUE(camera.Start());
  models::UUID cam = start(camera.URL());
  ASSERT_TRUE(waitEvent(cam, "rtsp_connected"));
  auto err = waitEvent(cam, "rtsp_error");
  ASSERT_TRUE(err) << "still " << m_->Status(cam).State;
  const std::string want = "no complete frame in " + std::to_string(kStallSegments) + "s";
  EXPECT_EQ(err->message, want);
  CameraStatus st = m_->Status(cam);
  EXPECT_NE(st.State, kStateRecording);
  // What came before the stall is in the index: three seconds of pictures,
  // of which a keyframe's wait may miss the first.
  auto rows = checkedRows(cam);
  ASSERT_FALSE(rows.empty());
  EXPECT_GE(rows.back().EndTime - rows.front().StartTime, 1900ms);
}

// A playlist in `dir` that lists an ffmpeg-made 2 s segment `entries` times,
// each entry the segment's bytes `repeats` times over, so that the timestamps
// restart at every entry and inside it; a live one has no end.
void writePlaylist(const fs::path& dir, std::string_view name, int entries, int repeats,
                   bool live) {
  ASSERT_TRUE(testfix::MakeHLS(dir, {.seconds = 2}));
  std::string segment;
  std::ifstream in(dir / "index.m3u8");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') segment = line;
  }
  ASSERT_FALSE(segment.empty());
  const std::string repeated = "repeated-" + segment;
  {
    std::ifstream one(dir / segment, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(one)), {});
    std::ofstream out(dir / repeated, std::ios::binary);
    for (int i = 0; i < repeats; ++i) out << bytes;
  }
  std::ofstream out(dir / name);
  out << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" << 2 * repeats
      << "\n#EXT-X-MEDIA-SEQUENCE:7\n";
  for (int i = 0; i < entries; ++i) out << "#EXTINF:" << 2 * repeats << ".0,\n" << repeated << "\n";
  if (!live) out << "#EXT-X-ENDLIST\n";
}

TEST_F(CameraClockPeer, AnHLSStreamWhoseTimestampsRestartIsTakenAtRealTime) {
  struct Case {
    std::string_view name;
    int entries, repeats;
  };
  for (const Case& c : {Case{"four entries of one segment", 4, 1},
                        Case{"one entry of a segment four times over", 1, 4}}) {
    SCOPED_TRACE(c.name);
    const fs::path media = dir_.Path() / ("hls-" + std::to_string(c.entries));
    fs::create_directories(media);
    ASSERT_NO_FATAL_FAILURE(writePlaylist(media, "restart.m3u8", c.entries, c.repeats, false));
    testfix::HTTPDirServer server(media);
    ASSERT_NE(server.Port(), 0);
    models::UUID cam = start(server.URL("restart.m3u8"));
    ASSERT_TRUE(waitEvent(cam, "rtsp_connected"));
    // The playlist's end ends the connection.
    ASSERT_TRUE(waitEvent(cam, "rtsp_error"));
    auto rows = checkedRows(cam);
    ASSERT_FALSE(rows.empty());
    EXPECT_LE(rows.size(), 10u) << "a cut at every restart";
    EXPECT_GE(rows.back().EndTime - rows.front().StartTime, 6s);
  }
}

// A live playlist that is reloaded and never grows (as one whose media
// sequence goes back at every reload): no picture comes after its segment,
// and the camera leaves "recording".
TEST_F(CameraClockPeer, AnHLSPlaylistThatStopsGrowingLeavesRecording) {
  const fs::path media = dir_.Path() / "hls";
  fs::create_directories(media);
  ASSERT_NO_FATAL_FAILURE(writePlaylist(media, "live.m3u8", 1, 1, true));
  testfix::HTTPDirServer server(media);
  ASSERT_NE(server.Port(), 0);
  models::UUID cam = start(server.URL("live.m3u8"));
  ASSERT_TRUE(waitEvent(cam, "rtsp_connected"));
  auto err = waitEvent(cam, "rtsp_error");
  ASSERT_TRUE(err) << "still " << m_->Status(cam).State;
  EXPECT_EQ(err->message, "no complete frame in " + std::to_string(kStallSegments) + "s");
  EXPECT_NE(m_->Status(cam).State, kStateRecording);
  auto rows = checkedRows(cam);
  ASSERT_FALSE(rows.empty());
}

}  // namespace
}  // namespace nvr::capture
