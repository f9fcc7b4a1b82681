// The capture manager against the fake camera, with a real database and a
// real storage path: segments on disk and in the index, reconnection after a
// camera restart, the dial gate with many cameras, sub streams and purges.

#include <arpa/inet.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "server/internal/capture/local_files_test_util.h"
#include "server/internal/capture/manager.h"
#include "server/internal/capture/rtsp_source.h"
#include "server/internal/capture/session_test_util.h"
#include "server/internal/storage/storage_testing.h"
#include "test/fixtures/hls/hls_fixture.h"
#include "test/peers/fake_camera.h"
#include "test/peers/limits_camera.h"
#include "test/support/process.h"
#include "test/support/temp_dir.h"

namespace nvr::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether something accepts connections on the loopback port.
bool listening(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{
      .sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// Counts the sources between their start and their first picture.
struct dialCounter {
  std::atomic<int> dialing{0}, maxDialing{0};

  sessionEnv Env() {
    return sessionEnv{&Clock::Real(), [this](const std::string& url) -> std::unique_ptr<Source> {
                        return std::make_unique<testing::fnSource>(
                            [this, url](const Context& ctx, FrameFunc onFrame, AudioFunc onAudio) {
                              RTSPSource src;
                              src.URL = url;
                              int now = ++dialing;
                              for (int m = maxDialing;
                                   now > m && !maxDialing.compare_exchange_weak(m, now);) {
                              }
                              bool dialed = true;
                              auto done = [&] {
                                if (std::exchange(dialed, false)) --dialing;
                              };
                              Status st = src.Run(
                                  ctx,
                                  [&](FramePtr f) {
                                    if (f->HasVideoSlice) done();
                                    onFrame(std::move(f));
                                  },
                                  onAudio);
                              done();
                              return st;
                            });
                      }};
  }
};

class CapturePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = storage::testing::OpenMigrated(dir_.Path() / "nvr.db");
    ASSERT_TRUE(pool_);
    store_ = storage::New(pool_);
    views_ = std::make_unique<testing::storeRows>(*store_);
    files_ = std::make_unique<testing::localFiles>(media().string());
  }
  void TearDown() override {
    if (m_) m_->StopAll();
  }

  fs::path media() const { return dir_.Path() / "media"; }

  void startManager(Config cfg, sessionEnv env = {}) {
    cfg.OnEvent = events_.Func();
    m_ = newManager(root_, *views_, *files_, *views_, log::Logger(logs_), cfg, std::move(env));
  }

  // A camera row with these stream URLs (the second, if any, is the sub stream).
  models::Camera addCamera(std::string mainURL, std::string subURL = "") {
    models::Camera cam{.ID = models::UUID::New(),
                       .Name = "cam-" + mainURL.substr(mainURL.rfind('/') + 1),
                       .Enabled = true};
    cam.Streams.emplace();
    cam.Streams->push_back({.URL = std::move(mainURL), .Role = "main"});
    if (!subURL.empty()) cam.Streams->push_back({.URL = std::move(subURL), .Role = "sub"});
    Status st = store_->CreateCamera(Context(), cam);
    EXPECT_TRUE(st) << st.error();
    return cam;
  }

  std::vector<models::Segment> rows(const models::UUID& cam) {
    auto segs = store_->ListSegments(Context(), cam, Time(),
                                     Time(std::chrono::hours(24 * 365 * 100)), 1000);
    EXPECT_TRUE(segs) << segs.error();
    return segs ? *segs : std::vector<models::Segment>{};
  }

  // Waits up to `timeout` until the camera has at least n rows.
  std::vector<models::Segment> waitRows(const models::UUID& cam, size_t n,
                                        std::chrono::seconds timeout = 30s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    std::vector<models::Segment> segs;
    while ((segs = rows(cam)).size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
    }
    return segs;
  }

  // The next event of this camera and type, skipping others; empty on timeout.
  std::optional<testing::eventLog::Event> waitEvent(const models::UUID& cam, std::string_view type,
                                                    std::vector<std::string>* seen = nullptr) {
    Context ctx = Context().WithTimeout(30s);
    for (;;) {
      auto e = events_.events->Recv(ctx);
      if (!e) return std::nullopt;
      if (e->camera != cam.String()) continue;
      if (seen) seen->push_back(e->type);
      if (e->type == type) return *e;
    }
  }

  testsupport::TempDir dir_;
  std::shared_ptr<storage::Pool> pool_;
  std::unique_ptr<storage::Storage> store_;
  std::unique_ptr<testing::storeRows> views_;
  std::unique_ptr<testing::localFiles> files_;
  testing::eventLog events_;
  std::shared_ptr<testing::recordingHandler> logs_ = std::make_shared<testing::recordingHandler>();
  Context root_;
  std::unique_ptr<Capturer> m_;
};

// The file's video track as ffprobe reads it: its keyframes' decode times in
// seconds after its first picture, and how long its pictures last.
struct videoTiming {
  std::vector<double> keyframes;
  double seconds = 0;
};
videoTiming readVideoTiming(const fs::path& file) {
  std::istringstream out(
      testsupport::RunCommand("ffprobe -v error -select_streams v -show_entries "
                              "packet=dts_time,duration_time,flags -of csv=p=0 '" +
                              file.string() + "' 2>&1")
          .output);
  videoTiming v;
  std::optional<double> first;
  for (std::string line; std::getline(out, line);) {
    double dts = 0, duration = 0;
    char flags[8] = {};
    if (std::sscanf(line.c_str(), "%lf,%lf,%7s", &dts, &duration, flags) != 3) {
      ADD_FAILURE() << file << ": " << line;
      continue;
    }
    if (!first) first = dts;
    if (flags[0] == 'K') v.keyframes.push_back(dts - *first);
    v.seconds = dts + duration - *first;
  }
  return v;
}

TEST_F(CapturePeer, RecordsClosedSegmentsIntoTheIndex) {
  testpeers::FakeCamera camera({.mounts = {{"/cam", "h264+aac"}}});
  ASSERT_TRUE(camera.Start());
  startManager(Config{.SegmentDuration = std::chrono::seconds(2)});
  models::Camera cam = addCamera(camera.URL("/cam"));
  ASSERT_TRUE(m_->Start(root_, cam));

  // The recording sink's event comes once the first segment is registered.
  std::map<std::string, std::string> seen;  // type -> message
  for (Context ctx = Context().WithTimeout(30s); seen.size() < 3;) {
    auto e = events_.events->Recv(ctx);
    ASSERT_TRUE(e) << "events so far: " << seen.size();
    EXPECT_NE(e->type, "rtsp_error") << e->message;
    seen[e->type] = e->message;
  }
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"rtsp_connecting", camera.URL("/cam")},
                                                      {"rtsp_connected", camera.URL("/cam")},
                                                      {"recording_started", ""}}));

  auto segs = waitRows(cam.ID, 2);
  ASSERT_GE(segs.size(), 2u);
  EXPECT_EQ(m_->Status(cam.ID).State, kStateRecording);
  for (const auto& seg : segs) {
    SCOPED_TRACE(seg.StorageKey);
    fs::path file = media() / seg.StorageKey;  // the only storage path
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(int64_t(fs::file_size(file)), seg.FileSize);
    // A segment ends at the first keyframe 2 s or more after the one that
    // opened it. Frames are timed by when they came, so where the camera's
    // keyframes (one a second) fall against that boundary, and whether the
    // segment lasts 2 s or 3 s, depends on how they arrived: the rule is
    // checked, not a length. The row may end up to a few frames before the
    // keyframe that cut it, where the next segment begins.
    const double rowSeconds = std::chrono::duration<double>(seg.EndTime - seg.StartTime).count();
    videoTiming video = readVideoTiming(file);
    const std::vector<double>& keyframes = video.keyframes;
    ASSERT_FALSE(keyframes.empty());
    SCOPED_TRACE(fmt::format("keyframes at {} s, video of {} s, row of {} s",
                             fmt::join(keyframes, ", "), video.seconds, rowSeconds));
    EXPECT_NEAR(video.seconds, rowSeconds, 0.3);
    EXPECT_GE(rowSeconds, 2.0 - 0.3);
    EXPECT_EQ(keyframes.front(), 0.0) << "a segment begins with a keyframe";
    EXPECT_LT(keyframes.back(), 2.0) << "a keyframe 2 s in ends the segment";
  }
}

// A camera whose AAC config players refuse is recorded without its audio,
// over RTSP (the SDP's config) and HLS (the config of the fMP4 init segment)
// alike: one warning, and every file holds the video alone and opens in ffprobe.
class UnplayableAudioPeer : public CapturePeer {
 protected:
  void expectVideoOnly(const std::string& url, std::string_view refusal) {
    startManager(Config{.SegmentDuration = std::chrono::seconds(1)});
    models::Camera cam = addCamera(url);
    ASSERT_TRUE(m_->Start(root_, cam));
    auto segs = waitRows(cam.ID, 2);
    ASSERT_GE(segs.size(), 2u);
    m_->StopAll();
    for (const auto& seg : segs) {
      SCOPED_TRACE(seg.StorageKey);
      testsupport::CommandResult r = testsupport::RunCommand(
          "ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" +
          (media() / seg.StorageKey).string() + "' 2>&1");
      EXPECT_EQ(r.exitCode, 0) << r.output;
      EXPECT_EQ(r.output, "video\n");
    }
    std::vector<testing::recordingHandler::Entry> warned;
    while (auto e = logs_->entries->TryRecv()) {
      if (e->msg == "audio config not playable, recording video only") warned.push_back(*e);
    }
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].text["err"], refusal);
    EXPECT_EQ(warned[0].text["camera_id"], cam.ID.String());
  }
};

TEST_F(UnplayableAudioPeer, ReservedChannelConfigurationOverRTSP) {
  testpeers::LimitsCamera camera("limits_rtsp.py", {"--audio-config", "11f8"}, dir_.Path());
  ASSERT_NE(camera.Port(), 0) << camera.Log();
  expectVideoOnly("rtsp://" + camera.Address() + "/cam", "channel configuration 15");
}

TEST_F(UnplayableAudioPeer, ReservedChannelConfigurationOverHLS) {
  fs::path hls = dir_.Path() / "hls";
  fs::create_directories(hls);
  ASSERT_TRUE(testfix::MakeHLS(hls, {.segments = "fmp4", .seconds = 8}));
  // Channel configuration 8 (reserved) in the init segment's config: the
  // demuxer still reads the file, decoders refuse the audio.
  std::string init = testsupport::ReadFile(hls / "init.mp4");
  size_t esds = init.find("esds");
  size_t dsi = init.find("\x05\x80\x80\x80", esds);
  ASSERT_NE(dsi, std::string::npos);
  char& channels = init[dsi + 6];  // the config's second byte holds its channel bits
  channels = char((uint8_t(channels) & 0x87) | (8 << 3));
  testsupport::WriteFile(hls / "init.mp4", init);
  testfix::HTTPDirServer server(hls);
  expectVideoOnly(server.URL("index.m3u8"), "channel configuration 8");
}

TEST_F(CapturePeer, ReconnectsAfterTheCameraRestartsAndLeavesNoFileWithoutARow) {
  testpeers::FakeCamera camera({.mounts = {{"/cam", "h264+aac"}}});
  ASSERT_TRUE(camera.Start());
  startManager(Config{.SegmentDuration = std::chrono::seconds(1)});
  models::Camera cam = addCamera(camera.URL("/cam"));
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(m_->Start(root_, cam));
  std::vector<std::string> seen;
  ASSERT_TRUE(waitEvent(cam.ID, "rtsp_connected", &seen));
  ASSERT_GE(waitRows(cam.ID, 1).size(), 1u);

  camera.Stop();
  auto err = waitEvent(cam.ID, "rtsp_error", &seen);
  ASSERT_TRUE(err);
  EXPECT_EQ(m_->Status(cam.ID).State, kStateError);
  size_t before = rows(cam.ID).size();
  ASSERT_TRUE(camera.Start());
  ASSERT_TRUE(waitEvent(cam.ID, "rtsp_connected", &seen));
  EXPECT_GT(waitRows(cam.ID, before + 2).size(), before + 1) << "recording did not resume";
  EXPECT_GE(m_->AllMetrics().at(0).Reconnects, 1);

  m_->StopAll();
  // Within one minute every further error and connection attempt was debounced.
  while (auto e = events_.events->TryRecv()) seen.push_back(e->type);
  if (std::chrono::steady_clock::now() - started < 60s) {
    EXPECT_EQ(std::ranges::count(seen, "rtsp_error"), 1);
    EXPECT_EQ(std::ranges::count(seen, "rtsp_connecting"), 1);
  }
  EXPECT_EQ(std::ranges::count(seen, "rtsp_connected"), 2);

  std::set<std::string> indexed;
  for (const auto& seg : rows(cam.ID)) indexed.insert(seg.StorageKey);
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(media())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_TRUE(indexed.contains(fs::relative(entry.path(), media()).string()))
        << entry.path() << " has no row";
  }
  EXPECT_EQ(files, indexed.size());
}

TEST_F(CapturePeer, TwentyCamerasRecordWhileTheGateLimitsDialling) {
  testpeers::FakeCamera camera(
      {.mounts = {{"/a", "h264"}, {"/b", "h264"}, {"/c", "h264"}, {"/d", "h264"}},
       .bitrate_kbps = 200});
  ASSERT_TRUE(camera.Start());
  dialCounter dials;
  startManager(Config{.SegmentDuration = std::chrono::seconds(1), .MaxConcurrentConnects = 3},
               dials.Env());
  std::vector<models::Camera> cams;
  for (int i = 0; i < 20; ++i) {
    cams.push_back(addCamera(camera.URL(std::string("/") + char('a' + i % 4))));
    ASSERT_TRUE(m_->Start(root_, cams.back()));
  }
  // One deadline for all of them: a camera that died ends the test within
  // it, not 40 s later per camera.
  auto until = std::chrono::steady_clock::now() + 60s;
  for (const auto& cam : cams) {
    SCOPED_TRACE(cam.Name);
    auto left =
        std::chrono::duration_cast<std::chrono::seconds>(until - std::chrono::steady_clock::now());
    EXPECT_GE(waitRows(cam.ID, 1, std::max(left, 0s)).size(), 1u)
        << (listening(camera.Port()) ? "" : "the fake camera no longer listens");
  }
  EXPECT_LE(dials.maxDialing.load(), 3);
  for (const CameraStatus& st : m_->StatusAll()) EXPECT_EQ(st.State, kStateRecording);
}

TEST_F(CapturePeer, SubStreamRunsForItsViewersOnly) {
  testpeers::FakeCamera camera({.mounts = {{"/main", "h264"}, {"/sub", "h264+aac"}}});
  ASSERT_TRUE(camera.Start());
  startManager(Config{});
  models::Camera cam = addCamera(camera.URL("/main"), camera.URL("/sub"));
  ASSERT_TRUE(m_->Start(root_, cam));
  EXPECT_EQ(m_->VideoParamsRawSub(cam.ID), RawVideoParams{});

  auto video = m_->SubscribeSub(cam.ID, "viewer");
  auto audio = m_->SubscribeSubAudio(cam.ID, "viewer");
  ASSERT_TRUE(video && audio);
  EXPECT_TRUE((*video)->Recv(Context().WithTimeout(30s))) << "no sub-stream video";
  EXPECT_TRUE((*audio)->Recv(Context().WithTimeout(30s))) << "no sub-stream audio";
  EXPECT_FALSE(std::get<2>(m_->VideoParamsRawSub(cam.ID)).empty());

  m_->UnsubscribeSub(cam.ID, "viewer");
  EXPECT_FALSE(std::get<2>(m_->VideoParamsRawSub(cam.ID)).empty()) << "audio still watched";
  m_->UnsubscribeSubAudio(cam.ID, "viewer");
  EXPECT_EQ(m_->VideoParamsRawSub(cam.ID), RawVideoParams{});
  for (;;) {
    auto e = logs_->entries->Recv(Context().WithTimeout(10s));
    ASSERT_TRUE(e) << "the sub-stream session was not stopped";
    if (e->msg == "sub-stream session stopped (no subscribers)") break;
  }
  EXPECT_TRUE(m_->IsCapturing(cam.ID));
}

TEST_F(CapturePeer, PurgeStopsCaptureAndRemovesTheCamerasFiles) {
  testpeers::FakeCamera camera({.mounts = {{"/cam", "h264"}}});
  ASSERT_TRUE(camera.Start());
  startManager(Config{.SegmentDuration = std::chrono::seconds(1)});
  models::Camera cam = addCamera(camera.URL("/cam"));
  ASSERT_TRUE(m_->Start(root_, cam));
  ASSERT_GE(waitRows(cam.ID, 1).size(), 1u);
  ASSERT_TRUE(fs::exists(media() / cam.ID.String()));

  ASSERT_TRUE(m_->PurgeCamera(cam.ID));
  EXPECT_FALSE(m_->IsCapturing(cam.ID));
  auto until = std::chrono::steady_clock::now() + 20s;
  while (fs::exists(media() / cam.ID.String()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(fs::exists(media() / cam.ID.String()));
}

}  // namespace
}  // namespace nvr::capture
