// The streamer's WebRTC sessions against a receiving webrtcbin on loopback,
// fed from capture's hubs (faked), and the common session table.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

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

// A camera's hubs fed by live encoders, for a streamer of a test's own.
struct LiveCamera {
  explicit LiveCamera(testing::fakeSubscriber& cap) : hubs(cap.Add(id)) {}
  bool Started() const { return video.Started() && audio.Started(); }

  models::UUID id = models::UUID::New();
  testing::fakeSubscriber::Camera& hubs;
  wt::RtpSource video{wt::RtpSource::kVideo, [this](auto p) {
                        if (auto pkt = testing::OwnedPacket(p)) hubs.video.Send(pkt);
                      }};
  wt::RtpSource audio{wt::RtpSource::kAudio, [this](auto p) {
                        if (auto pkt = testing::OwnedPacket(p)) hubs.audio.Send(pkt);
                      }};
};

// The offer of a viewer that never does ICE: it is gone before the answer,
// and nothing answers its candidates.
std::string silentOffer() {
  wt::Receiver gone;
  return gone.Offer();
}

// Sessions of viewers that never connect, while the camera keeps sending:
// the writes to them are held where the sending path waits for DTLS.
class SilentViewers : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(camera_.Started()); }
  void TearDown() override {
    if (streamer_) streamer_->Close();
  }
  void start(std::chrono::milliseconds iceTimeout) {
    streamer_ = New(app_, cap_, log::Logger(), {},
                    {.local_addresses = {"127.0.0.1"},
                     .ice_timeout = iceTimeout,
                     .budget = budget_,
                     .live = live_});
    ASSERT_TRUE(streamer_->Start());
  }

  // Runs `fn` on a thread of its own; false when it has not returned within
  // `limit` (the thread is then left to the process's end).
  static bool returnsWithin(std::function<void()> fn, std::chrono::seconds limit) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([fn = std::move(fn), done] {
      fn();
      *done = true;
    });
    if (!WaitFor([&] { return done->load(); }, limit)) {
      t.detach();
      return false;
    }
    t.join();
    return true;
  }

  testing::fakeSubscriber cap_;
  Context app_ = Context().WithCancel();
  std::shared_ptr<net::DescriptorBudget> budget_ =
      net::DescriptorBudget::Make({.total = 64, .unproven = 8, .unproven_per_client = 4});
  std::shared_ptr<sessions::LiveSessions> live_ =
      sessions::LiveSessions::Make({.total = 48, .per_user = 32});
  std::unique_ptr<Streamer> streamer_;
  LiveCamera camera_{cap_};
  const size_t places_ = webrtc::DescriptorsPerPeer({.local_addresses = {"127.0.0.1"}});
};

TEST_F(SilentViewers, ASessionEndsAtItsIceTimeoutAndGivesItsPlacesBack) {
  start(3s);
  auto answer = streamer_->StartSession(Context(), camera_.id, {.SDP = silentOffer()}, "alice");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(streamer_->Metrics().ActiveSessions, 1);
  EXPECT_EQ(budget_->Snapshot().held, places_);
  EXPECT_EQ(live_->HeldBy("alice"), places_);
  EXPECT_TRUE(WaitFor([&] { return streamer_->Metrics().ActiveSessions == 0; }, 30s));
  EXPECT_EQ(budget_->Snapshot().held, 0u);
  EXPECT_EQ(live_->Held(), 0u);
}

TEST_F(SilentViewers, StopSessionAndCloseReturnWhileWritesAreHeld) {
  start(60s);
  auto stopped = streamer_->StartSession(Context(), camera_.id, {.SDP = silentOffer()}, "alice");
  ASSERT_TRUE(stopped) << stopped.error();
  auto open = streamer_->StartSession(Context(), camera_.id, {.SDP = silentOffer()}, "alice");
  ASSERT_TRUE(open) << open.error();
  // Past a keyframe, whose writes are held, and a keep-alive that waits
  // behind them.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(
      returnsWithin([&] { EXPECT_TRUE(streamer_->StopSession(stopped->SessionID, "alice")); }, 20s))
      << "StopSession waits for a held write";
  EXPECT_EQ(streamer_->Metrics().ActiveSessions, 1);
  EXPECT_TRUE(returnsWithin([&] { streamer_->Close(); }, 20s)) << "Close waits for a held write";
  EXPECT_EQ(streamer_->Metrics().ActiveSessions, 0);
  EXPECT_EQ(budget_->Snapshot().held, 0u);
}

// Refused offers build nothing: no peer connection, no subscription, no
// places held; an offer whose request ends during set-up gives back all it
// took.
TEST_F(SilentViewers, OffersThatDoNotFitOrWhoseClientLeftLeaveNothingBehind) {
  start(60s);
  std::string offer = silentOffer();
  std::vector<std::string> ids;
  while (live_->HeldBy("alice") + places_ <= live_->Limits().per_user) {
    auto a = streamer_->StartSession(Context(), camera_.id, {.SDP = offer}, "alice");
    ASSERT_TRUE(a) << a.error();
    ids.push_back(a->SessionID);
  }
  const size_t held = budget_->Snapshot().held, calls = cap_.Calls().size();
  auto overUser = streamer_->StartSession(Context(), camera_.id, {.SDP = offer}, "alice");
  ASSERT_FALSE(overUser);
  EXPECT_TRUE(Is(overUser.error(), sessions::ErrUserFull)) << overUser.error();
  // Bob fits the live sessions' bound but not the budget of 64, which the
  // connections below already take part of.
  std::vector<net::BudgetLease> others;
  while (budget_->Snapshot().held + places_ <= budget_->Bounds().total) {
    net::BudgetLease place = budget_->TakeExtra();
    if (!place) break;
    others.push_back(std::move(place));
  }
  auto overBudget = streamer_->StartSession(Context(), camera_.id, {.SDP = offer}, "bob");
  ASSERT_FALSE(overBudget);
  EXPECT_TRUE(Is(overBudget.error(), sessions::ErrNodeFull)) << overBudget.error();
  EXPECT_EQ(live_->HeldBy("bob"), 0u);
  others.clear();
  Context gone = Context().WithCancel();
  gone.Cancel();
  EXPECT_FALSE(streamer_->StartSession(gone, camera_.id, {.SDP = offer}, "bob"));
  EXPECT_EQ(budget_->Snapshot().held, held);
  EXPECT_EQ(live_->HeldBy("bob"), 0u);
  EXPECT_EQ(cap_.Calls().size(), calls) << "a refused offer subscribed";
  EXPECT_EQ(streamer_->Metrics().ActiveSessions, int(ids.size()));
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
