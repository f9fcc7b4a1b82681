// Live viewing end to end with independent clients: the fake camera captured
// by the real capture manager, served by the streamer from a small loopback
// HTTP server, and watched by headless Chromium (WebRTC and MediaSource) and
// by a python3-websockets MSE client whose stream ffprobe reads.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "server/internal/capture/manager.h"
#include "server/internal/streaming/live_peer_testing.h"
#include "server/internal/streaming/streamer.h"
#include "server/internal/streaming/streamer_testing.h"
#include "server/platform/http/json.h"
#include "server/platform/http/testing.h"
#include "server/platform/webrtc/criticals_testing.h"
#include "test/peers/fake_camera.h"
#include "test/support/files.h"
#include "test/support/process.h"
#include "test/support/temp_dir.h"

namespace nvr::streaming {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;

// Each test gets its own camera, capture manager, streamer and HTTP server. SetUp returns once the
// camera has codecs to announce; the test then starts a client against srv_, and serve() either
// passes its requests to streamer_ or stores the page's verdict in result_, which the test polls.
// The base class needs its leading colons because plain `testing` means nvr::streaming::testing
// here.
class LivePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(camera_.Start());
    // The one stores_ object fills all three store parameters.
    cap_ = capture::New(root_, stores_, stores_, stores_, log::Logger(), {});
    streamer_ = New(root_, *cap_, log::Logger(), {}, {.local_addresses = {"127.0.0.1"}});
    ASSERT_TRUE(streamer_->Start());
    cam_.ID = models::UUID::New();
    cam_.Name = "live";
    cam_.Enabled = true;
    cam_.Streams.emplace();
    cam_.Streams->push_back({.URL = camera_.URL("/cam"), .Role = "main"});
    ASSERT_TRUE(cap_->Start(root_, cam_));
    // Live viewers need the stream's parameters: wait for the MSE codecs.
    ASSERT_TRUE(WaitFor([&] { return !cap_->MSECodecs(cam_.ID).empty(); }, 60s));
  }
  void TearDown() override {
    // gtest runs TearDown even after an ASSERT in SetUp has failed, so either pointer may still be
    // null. The streamer goes first because it was built on *cap_.
    if (streamer_) streamer_->Close();
    if (cap_) cap_->StopAll();
  }

  void serve(http::ResponseWriter& w, http::Request& r) {
    const std::string path(r.Path());
    if (path == "/webrtc.html" || path == "/mse.html") {
      w.Header().Set("Content-Type", "text/html");
      (void)http::WriteString(w, path == "/mse.html" ? testing::kMSEPage : testing::kWebRTCPage);
    } else if (path == "/offer") {
      auto body = json::DecodeBody(r.Body());
      if (!body) return http::WriteError(w, "bad offer", 400);
      auto answer = streamer_->StartSession(r.Ctx(), cam_.ID, body->get<Offer>(), "viewer", {});
      if (!answer) return http::WriteError(w, answer.error().Message(), 500);
      json::Reply(w, *answer);
    } else if (path == "/mse") {
      // The whole viewing has to happen inside StartMSESession, since the socket is closed as soon
      // as that call returns. Its result is dropped: the client judges the stream by what it
      // received.
      auto c = ws::Upgrade(w, r);
      if (!c) return;
      (void)streamer_->StartMSESession(r.Ctx(), cam_.ID, **c, "viewer");
      (*c)->Close();
    } else if (path == "/result") {
      std::lock_guard lock(mu_);
      // The verdict comes first, then the raw query for failure messages: "ok=1&n=5" is stored as
      // "1 ok=1&n=5". Because of the space the text is never empty, even without an "ok" value, so
      // a non-empty result() means that the page has reported.
      result_ = r.Query("ok") + " " + std::string(r.RawQuery());
      (void)http::WriteString(w, "ok");
    } else {
      http::WriteError(w, "not found", 404);
    }
  }

  std::string result() {
    std::lock_guard lock(mu_);
    return result_;
  }

  // The log written here is what the tests print when the page never reports.
  std::unique_ptr<testsupport::Process> chromium(const std::string& page) {
    return std::make_unique<testsupport::Process>(
        testing::ChromiumArgs(tmp_.Path() / "profile", srv_.URL() + "/" + page),
        tmp_.Path() / "chromium.log");
  }

  testsupport::TempDir tmp_;
  testpeers::FakeCamera camera_{{.mounts = {{"/cam", "h264+aac"}}}};
  Context root_ = Context().WithCancel();
  testing::discardSegments stores_;
  std::unique_ptr<capture::Capturer> cap_;
  std::unique_ptr<Streamer> streamer_;
  models::Camera cam_;
  std::mutex mu_;
  std::string result_;
  // Declared last so that it is destroyed first, as its handler reaches the members above through
  // `this`. It exists before SetUp has filled streamer_, so clients may be started only from a
  // test body.
  http::testing::TestServer srv_{
      [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }};
};

TEST_F(LivePeer, ChromiumDecodesTheCameraOverWebRTCAndLeaving) {
  auto browser = chromium("webrtc.html");
  ASSERT_TRUE(browser->Started());
  // This wait ends on either verdict, so a page that reports failure fails the check below at once
  // instead of using up the 90 seconds.
  ASSERT_TRUE(WaitFor([&] { return !result().empty(); }, 90s))
      << testsupport::ReadFile(tmp_.Path() / "chromium.log");
  EXPECT_TRUE(result().starts_with("1 ")) << result();
  // The browser is still running after its report, so its session has to be counted still.
  EXPECT_EQ(streamer_->Metrics().ActiveSessions, 1);

  // The browser dies without a goodbye: its session ends on its own, well
  // before departed viewers could pile up.
  browser->Stop();
  EXPECT_TRUE(WaitFor([&] { return streamer_->Metrics().ActiveSessions == 0; }, 40s));
}

TEST_F(LivePeer, ChromiumPlaysTheMSEStream) {
  auto browser = chromium("mse.html");
  ASSERT_TRUE(browser->Started());
  ASSERT_TRUE(WaitFor([&] { return !result().empty(); }, 90s))
      << testsupport::ReadFile(tmp_.Path() / "chromium.log");
  EXPECT_TRUE(result().starts_with("1 ")) << result();
}

TEST_F(LivePeer, WebsocketsClientGetsCodecsInitAndFragmentsThatFfprobeReads) {
  auto out = tmp_.Path() / "live.mp4";
  auto script = tmp_.Path() / "client.py";
  testsupport::WriteFile(script, testing::kMSEClient);
  auto r = testsupport::RunCommand("/usr/bin/python3 '" + script.string() + "' ws://127.0.0.1:" +
                                   std::to_string(srv_.Port()) + "/mse '" + out.string() + "'");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // {"codecs":"avc1...,mp4a.40.2"} first, then only binary messages.
  EXPECT_TRUE(r.output.starts_with(R"({"codecs": "avc1.)") ||
              r.output.starts_with(R"({"codecs":"avc1.)"))
      << r.output;
  EXPECT_NE(r.output.find("mp4a.40.2"), std::string::npos) << r.output;
  // Looks for a line that starts with one "t" and at least four "b"; what follows the fourth "b"
  // is not checked.
  EXPECT_NE(r.output.find("\ntbbbb"), std::string::npos) << r.output;

  // The comparison is exact and stderr is merged in, so an ffprobe error, a missing track or audio
  // listed before video fails it too.
  auto probe = testsupport::RunCommand(
      "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + out.string() + "' 2>&1");
  EXPECT_EQ(probe.output, "h264\naac\n");
  auto frames = testsupport::RunCommand(
      "ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames "
      "-of csv=p=0 '" +
      out.string() + "' 2>&1");
  // atoi stops at the newline after the number and gives 0 for an error text, so a failed probe
  // also falls below 50.
  EXPECT_GE(std::atoi(frames.output.c_str()), 50) << frames.output;
  // Decodes every stream and throws the frames away. With "-v error" only errors are printed, so
  // empty output means that the file decoded without one.
  EXPECT_EQ(
      testsupport::RunCommand("ffmpeg -nostdin -v error -i '" + out.string() + "' -f null - 2>&1")
          .output,
      "");
}

}  // namespace
}  // namespace nvr::streaming
