// The streamer's WebRTC sessions against a receiving webrtcbin on loopback,
// fed from capture's hubs (faked), and the common session table.

#include <gtest/gtest.h>

#include <algorithm>

#include "server/internal/streaming/streamer.h"
#include "server/internal/streaming/streamer_testing.h"
#include "server/platform/webrtc/criticals_testing.h"
#include "server/platform/webrtc/testing.h"
#include "test/support/log_capture.h"
#include "test/support/ws_conn.h"

namespace nvr::streaming {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;
namespace wt = webrtc::testing;

class StreamerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(streamer_->Start()); }
  void TearDown() override { streamer_->Close(); }

  // Live encoders feeding the camera's hubs, as its capture session would.
  void feed(testing::fakeSubscriber::Camera& cam) {
    video_ = std::make_unique<wt::RtpSource>(wt::RtpSource::kVideo, [&cam](auto p) {
      if (auto pkt = testing::OwnedPacket(p)) cam.video.Send(pkt);
    });
    audio_ = std::make_unique<wt::RtpSource>(wt::RtpSource::kAudio, [&cam](auto p) {
      if (auto pkt = testing::OwnedPacket(p)) cam.audio.Send(pkt);
    });
    ASSERT_TRUE(video_->Started() && audio_->Started());
  }

  bool logged(std::string_view msg) {
    auto lines = logs_->Lines();
    return std::ranges::any_of(lines, [&](const std::string& l) {
      return l.find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos;
    });
  }

  std::shared_ptr<testsupport::LogCapture> logs_ = std::make_shared<testsupport::LogCapture>();
  testing::fakeSubscriber cap_;
  Context app_ = Context().WithCancel();
  std::unique_ptr<Streamer> streamer_ =
      New(app_, cap_, log::Logger(log::JsonLines(logs_, "streaming")), {},
          {.local_addresses = {"127.0.0.1"}, .ice_timeout = 12s});
  std::unique_ptr<wt::RtpSource> video_, audio_;
};

TEST_F(StreamerTest, ViewerWatchesUntilItsOwnerStopsTheSession) {
  models::UUID cam = models::UUID::New();
  feed(cap_.Add(cam));
  wt::Receiver viewer;
  auto answer = streamer_->StartSession(Context(), cam, {.SDP = viewer.Offer()}, "alice");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->Type, "answer");
  EXPECT_EQ(answer->SessionID.size(), 36u);
  EXPECT_EQ(models::Json(*answer)["session_id"], answer->SessionID);
  ASSERT_TRUE(viewer.SetAnswer(answer->SDP));

  EXPECT_TRUE(WaitFor([&] { return viewer.VideoFrames() >= 30 && viewer.AudioPackets() >= 10; }))
      << "frames " << viewer.VideoFrames() << ", audio " << viewer.AudioPackets();
  EXPECT_EQ(streamer_->Metrics().ActiveSessions, 1);
  EXPECT_TRUE(logged("first keyframe received, starting video forwarding"));

  // Only the user who started it may stop it; to anyone else it does not exist.
  auto other = streamer_->StopSession(answer->SessionID, "bob");
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), ErrSessionNotFound));
  EXPECT_EQ(other.error().Message(), "session not found: " + answer->SessionID);
  EXPECT_EQ(streamer_->Metrics().ActiveSessions, 1);

  ASSERT_TRUE(streamer_->StopSession(answer->SessionID, "alice"));
  EXPECT_EQ(streamer_->Metrics().ActiveSessions, 0);
  auto calls = cap_.Calls();
  for (std::string c : {"Subscribe ", "SubscribeAudio ", "Unsubscribe ", "UnsubscribeAudio "}) {
    EXPECT_EQ(std::ranges::count(calls, c + answer->SessionID), 1) << c;
  }
  EXPECT_TRUE(logged("webrtc session closed"));
  auto again = streamer_->StopSession(answer->SessionID, "alice");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrSessionNotFound));
  EXPECT_FALSE(streamer_->StopSession("never-issued", "alice"));
}

TEST_F(StreamerTest, SessionsEndWithTheCaptureAndWithTheViewer) {
  models::UUID cam = models::UUID::New();
  feed(cap_.Add(cam));
  wt::Receiver first, second;
  for (wt::Receiver* v : {&first, &second}) {
    auto answer = streamer_->StartSession(Context(), cam, {.SDP = v->Offer()}, "alice");
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(v->SetAnswer(answer->SDP));
  }
  ASSERT_TRUE(WaitFor([&] { return first.VideoFrames() > 0 && second.VideoFrames() > 0; }));
  EXPECT_EQ(streamer_->Metrics().ActiveSessions, 2);

  // A viewer that vanishes stops reporting; its session ends by itself.
  second.Close();
  EXPECT_TRUE(WaitFor([&] { return streamer_->Metrics().ActiveSessions == 1; }, 60s));

  // The capture stopping closes the hubs, which ends every session of the camera.
  cap_.Stop(cam);
  EXPECT_TRUE(WaitFor([&] { return streamer_->Metrics().ActiveSessions == 0; }));
  EXPECT_TRUE(logged("video channel closed"));
}

TEST_F(StreamerTest, StreamRoleAndFailuresBeforeTheCommit) {
  models::UUID withSub = models::UUID::New(), mainOnly = models::UUID::New();
  cap_.Add(withSub, true);
  cap_.Add(mainOnly, false);
  wt::Receiver viewer;
  std::string offer = viewer.Offer();
  struct Case {
    std::string_view name;
    models::UUID cam;
    std::string role, want;
  };
  for (const Case& c : {Case{"sub on a camera with one", withSub, "sub", "SubscribeSub "},
                        Case{"sub without one serves main", mainOnly, "sub", "Subscribe "},
                        Case{"main", withSub, "", "Subscribe "}}) {
    SCOPED_TRACE(c.name);
    auto answer =
        streamer_->StartSession(Context(), c.cam, {.SDP = offer, .StreamRole = c.role}, "alice");
    ASSERT_TRUE(answer) << answer.error();
    auto calls = cap_.Calls();
    EXPECT_EQ(std::ranges::count(calls, c.want + answer->SessionID), 1);
  }
  EXPECT_EQ(streamer_->Metrics().ActiveSessions, 3);

  models::UUID absent = models::UUID::New();
  struct Failure {
    std::string_view name;
    models::UUID cam;
    std::string sdp, message;
  };
  for (const Failure& f : {
           Failure{"empty sdp", withSub, "", "missing sdp in offer"},
           Failure{"not capturing", absent, offer, "camera is not capturing: " + absent.String()},
           Failure{"offer without media", withSub, "v=0\r\n", "create peer connection: "},
       }) {
    SCOPED_TRACE(f.name);
    auto answer = streamer_->StartSession(Context(), f.cam, {.SDP = f.sdp}, "alice");
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().Message().starts_with(f.message)) << answer.error();
    EXPECT_EQ(Is(answer.error(), ErrNotCapturing), f.cam == absent);
  }
  EXPECT_EQ(streamer_->Metrics().ActiveSessions, 3);

  // Close ends all of them; nothing starts afterwards.
  streamer_->Close();
  EXPECT_EQ(streamer_->Metrics().ActiveSessions, 0);
  EXPECT_FALSE(streamer_->StartSession(Context(), withSub, {.SDP = offer}, "alice"));
}

TEST_F(StreamerTest, FiveHundredSessionsOfEitherKindAreTheLimit) {
  models::UUID cam = models::UUID::New();
  cap_.Add(cam);
  constexpr size_t kMSE = kMaxSessions - 1;
  std::vector<std::unique_ptr<testsupport::MemoryConn>> conns;
  std::vector<std::thread> viewers;
  for (size_t i = 0; i < kMSE; ++i) {
    conns.push_back(std::make_unique<testsupport::MemoryConn>());
    viewers.emplace_back([this, cam, c = conns.back().get()] {
      EXPECT_TRUE(streamer_->StartMSESession(Context(), cam, *c, "alice"));
    });
  }
  ASSERT_TRUE(WaitFor([&] { return streamer_->Metrics().ActiveSessions == int(kMSE); }));
  wt::Receiver viewer;
  std::string offer = viewer.Offer();
  auto last = streamer_->StartSession(Context(), cam, {.SDP = offer}, "alice");
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(streamer_->Metrics().ActiveSessions, 500);

  auto webrtcOver = streamer_->StartSession(Context(), cam, {.SDP = offer}, "alice");
  ASSERT_FALSE(webrtcOver);
  EXPECT_EQ(webrtcOver.error().Message(), "too many active sessions (500)");
  testsupport::MemoryConn refused;
  auto mseOver = streamer_->StartMSESession(Context(), cam, refused, "alice");
  ASSERT_FALSE(mseOver);
  EXPECT_EQ(mseOver.error().Message(), "too many active sessions (500)");
  EXPECT_TRUE(refused.Written().empty());
  auto calls = cap_.Calls();
  EXPECT_EQ(std::ranges::count_if(
                calls, [](const std::string& c) { return c.starts_with("SubscribeMSE "); }),
            int(kMSE))
      << "the refused session must not subscribe";

  // One place frees up, and the next session fits.
  ASSERT_TRUE(streamer_->StopSession(last->SessionID, "alice"));
  auto again = streamer_->StartSession(Context(), cam, {.SDP = offer}, "alice");
  EXPECT_TRUE(again) << again.error();

  streamer_->Close();
  for (auto& t : viewers) t.join();
  EXPECT_EQ(streamer_->Metrics().ActiveSessions, 0);
  EXPECT_EQ(conns.front()->Written().back(), "close 1000 ");
}

}  // namespace
}  // namespace nvr::streaming
