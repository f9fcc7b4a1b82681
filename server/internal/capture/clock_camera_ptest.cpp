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
#include "server/internal/capture/recording_sink.h"
#include "server/internal/capture/session_test_util.h"
#include "server/internal/storage/storage_testing.h"
#include "server/platform/fmp4/fmp4.h"
#include "test/fixtures/hls/hls_fixture.h"
#include "test/support/files.h"
#include "test/support/process.h"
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
  // Every line the cameras logged names each key once: the camera's logger
  // names the camera already.
  void TearDown() override {
    m_->StopAll();
    drainLogs();
    for (const auto& e : seen_) EXPECT_EQ(e.repeatedKeys, std::vector<std::string>{}) << e.msg;
  }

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
      seenEvents_.push_back(*e);
      if (e->camera == cam.String() && e->type == type) return *e;
    }
  }
  // Whether the camera reported the event so far.
  bool reported(const models::UUID& cam, std::string_view type, std::string_view message) {
    while (auto e = events_.events->TryRecv()) seenEvents_.push_back(std::move(*e));
    return std::ranges::any_of(seenEvents_, [&](const auto& e) {
      return e.camera == cam.String() && e.type == type && e.message == message;
    });
  }

  void drainLogs() {
    while (auto e = logs_->entries->TryRecv()) seen_.push_back(std::move(*e));
  }
  bool logged(std::string_view msg) {
    drainLogs();
    return std::ranges::any_of(seen_, [&](const auto& e) { return e.msg == msg; });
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
  std::vector<testing::recordingHandler::Entry> seen_;  // what logs_ took so far
  std::vector<testing::eventLog::Event> seenEvents_;    // what waitEvent took so far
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
  EXPECT_TRUE(reported(cam, "recording_error", "media faster than real time, dropping the excess"));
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

// The video samples of recorded files, in row order: what our reader finds in
// each, and how many ffprobe counts.
struct recordedVideo {
  std::vector<size_t> sizes;  // of every sample
  size_t probed = 0;
};

recordedVideo readVideo(const fs::path& media, const std::vector<models::Segment>& rows) {
  recordedVideo out;
  for (const models::Segment& row : rows) {
    const fs::path file = media / row.StorageKey;
    std::string text = testsupport::ReadFile(file);
    Bytes data(text.begin(), text.end());
    auto init = fmp4::ParseInit(data);
    EXPECT_TRUE(init) << file;
    if (!init) continue;
    auto frags = fmp4::ParseFragments(data, *init);
    EXPECT_TRUE(frags) << file;
    if (!frags) continue;
    for (const auto& frag : *frags) {
      for (const auto& tf : frag.trafs) {
        if (tf.track_id != mp4Writer::kVideoTrackID) continue;
        for (const auto& s : tf.samples) out.sizes.push_back(s.payload.size());
      }
    }
    testsupport::CommandResult r = testsupport::RunCommand(
        "ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets "
        "-of csv=p=0 '" +
        file.string() + "' 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    out.probed += size_t(std::atoll(r.output.c_str()));
  }
  return out;
}

// The size of the sample an access unit becomes: its units but the parameter
// sets, each after its 4-byte length.
size_t sampleSize(const testfixtures::AccessUnit& au) {
  size_t n = 0;
  for (const auto& nal : au) {
    const int type = nal[0] & 0x1F;
    if (type != 7 && type != 8) n += 4 + nal.size();
  }
  return n;
}

// A camera that sends 25 pictures a second on time, whatever its timestamps
// say, and falls silent after 8 s: every picture from the first keyframe
// recorded on is in the files (our reader and ffprobe count them), and no row
// runs ahead of when the pictures were sent by more than the tolerance.
TEST_F(CameraClockPeer, PicturesSentOnTimeAreAllKeptWhateverTheirStamps) {
  constexpr uint64_t kSent = 25 * 8;
  struct Case {
    std::string_view name;
    std::function<uint32_t(uint64_t)> stamp;
  };
  const Case cases[] = {
      {"stamps four times fast", [](uint64_t i) { return uint32_t(i * 14400); }},
      {"stamps four times slow", [](uint64_t i) { return uint32_t(i * 900); }},
      {"one stamp per 5 pictures", [](uint64_t i) { return uint32_t(i / 5 * 18000); }},
      {"one stamp for all", [](uint64_t) { return uint32_t(0x1234); }},
      {"jitter of 30 ms, some steps going back",
       [](uint64_t i) { return uint32_t(i * 3600 + (i * 7919 % 61) * 90 - 2700); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::clockCamera camera({.stamp = c.stamp, .silentAfterFrames = kSent});
    ASSERT_TRUE(camera.Start());
    models::UUID cam = start(camera.URL());
    ASSERT_TRUE(waitEvent(cam, "rtsp_connected"));
    // Silence ends the connection once every picture sent has been read.
    ASSERT_TRUE(waitEvent(cam, "rtsp_error"));
    ASSERT_TRUE(camera.Silent());
    auto rows = checkedRows(cam);
    ASSERT_FALSE(rows.empty());
    for (const auto& row : rows) {
      EXPECT_GE(row.StartTime, camera.FirstSent() - recordingSink::kArrivalTolerance);
      // The last pictures may wait for the reader's next read.
      EXPECT_LE(row.EndTime, camera.LastSent() + 2 * recordingSink::kArrivalTolerance);
    }
    const recordedVideo video = readVideo(dir_.Path() / "media", rows);
    ASSERT_FALSE(video.sizes.empty());
    // Pictures sent before the recorder took the stream are not its: the first
    // recorded is the keyframe of the same size among the first second's.
    const auto& aus = camera.AccessUnits();
    std::optional<uint64_t> first;
    for (uint64_t k = 0; k < aus.size() && !first; k += 25) {
      if (sampleSize(aus[k]) == video.sizes.front()) first = k;
    }
    ASSERT_TRUE(first) << "the first sample is no keyframe the camera sent";
    EXPECT_EQ(video.sizes.size(), kSent - *first);
    EXPECT_EQ(video.probed, video.sizes.size());
    for (size_t j = 0; j < video.sizes.size(); ++j) {
      ASSERT_EQ(video.sizes[j], sampleSize(aus[(*first + j) % aus.size()])) << "sample " << j;
    }
  }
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
