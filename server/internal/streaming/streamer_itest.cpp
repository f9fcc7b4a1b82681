// The streamer's WebRTC sessions against a receiving webrtcbin on loopback,
// fed from capture's hubs (faked), and the common session table.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "server/internal/streaming/streamer.h"
#include "server/internal/streaming/streamer_testing.h"
#include "server/platform/core/guard.h"
#include "server/platform/sys/procfs.h"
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
  auto answer = streamer_->StartSession(Context(), cam, {.SDP = viewer.Offer()}, "alice", {});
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
    auto answer = streamer_->StartSession(Context(), cam, {.SDP = v->Offer()}, "alice", {});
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
    auto answer = streamer_->StartSession(Context(), c.cam, {.SDP = offer, .StreamRole = c.role},
                                          "alice", {});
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
    auto answer = streamer_->StartSession(Context(), f.cam, {.SDP = f.sdp}, "alice", {});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().Message().starts_with(f.message)) << answer.error();
    EXPECT_EQ(Is(answer.error(), ErrNotCapturing), f.cam == absent);
  }
  EXPECT_EQ(streamer_->Metrics().ActiveSessions, 3);

  // Close ends all of them; nothing starts afterwards.
  streamer_->Close();
  EXPECT_EQ(streamer_->Metrics().ActiveSessions, 0);
  EXPECT_FALSE(streamer_->StartSession(Context(), withSub, {.SDP = offer}, "alice", {}));
}

// A camera's hubs fed by live encoders, for a streamer of a test's own.
struct LiveCamera {
  explicit LiveCamera(testing::fakeSubscriber& cap, bool withAudio = true) : hubs(cap.Add(id)) {
    if (withAudio) {
      audio.emplace(wt::RtpSource::kAudio, [this](auto p) {
        if (auto pkt = testing::OwnedPacket(p)) hubs.audio.Send(pkt);
      });
    }
  }
  bool Started() const { return video.Started() && (!audio || audio->Started()); }

  models::UUID id = models::UUID::New();
  testing::fakeSubscriber::Camera& hubs;
  wt::RtpSource video{wt::RtpSource::kVideo, [this](auto p) {
                        if (auto pkt = testing::OwnedPacket(p)) hubs.video.Send(pkt);
                      }};
  std::optional<wt::RtpSource> audio;
};

// The offer of a viewer that never does ICE: it is gone before the answer,
// and nothing answers its candidates.
std::string silentOffer() {
  wt::Receiver gone;
  return gone.Offer();
}

// A camera's sessions, in a small budget and small bounds of live sessions.
class CameraSessions : public ::testing::Test {
 protected:
  testing::fakeSubscriber cap_;
  Context app_ = Context().WithCancel();
  std::shared_ptr<net::DescriptorBudget> budget_ =
      net::DescriptorBudget::Make({.total = 64, .unproven = 8, .unproven_per_client = 4});
  std::shared_ptr<sessions::LiveSessions> live_ =
      sessions::LiveSessions::Make({.total = 48, .per_user = 32});
  const size_t places_ = webrtc::DescriptorsPerPeer({.local_addresses = {"127.0.0.1"}});
};

// Sessions of viewers that never connect, while the camera keeps sending:
// the writes to them are held where the sending path waits for DTLS.
class SilentViewers : public CameraSessions {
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

  std::unique_ptr<Streamer> streamer_;
  LiveCamera camera_{cap_};
};

TEST_F(SilentViewers, ASessionEndsAtItsIceTimeoutAndGivesItsPlacesBack) {
  start(3s);
  auto answer = streamer_->StartSession(Context(), camera_.id, {.SDP = silentOffer()}, "alice", {});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(streamer_->Metrics().ActiveSessions, 1);
  EXPECT_EQ(budget_->Snapshot().held, places_);
  EXPECT_EQ(live_->HeldBy("alice"), places_);
  // The session leaves the table before its connection has closed and its
  // places are given back.
  EXPECT_TRUE(WaitFor(
      [&] {
        return streamer_->Metrics().ActiveSessions == 0 && budget_->Snapshot().held == 0 &&
               live_->Held() == 0;
      },
      30s))
      << "places " << budget_->Snapshot().held;
}

TEST_F(SilentViewers, StopSessionAndCloseReturnWhileWritesAreHeld) {
  start(60s);
  auto stopped =
      streamer_->StartSession(Context(), camera_.id, {.SDP = silentOffer()}, "alice", {});
  ASSERT_TRUE(stopped) << stopped.error();
  auto open = streamer_->StartSession(Context(), camera_.id, {.SDP = silentOffer()}, "alice", {});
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

// The long-lived share keeps a part for addresses holding none of it: an
// offer from such an address finds room where the rest is full, one from an
// address already holding a place, or from none known, does not.
TEST_F(SilentViewers, AnOfferFromANewcomerAddressFindsTheLongLivedPlacesKeptForIt) {
  budget_ = net::DescriptorBudget::Make({.total = 8 * places_ + 16,
                                         .unproven = 8,
                                         .unproven_per_client = 4,
                                         .long_lived = 4 * places_,
                                         .long_lived_newcomers = 2 * places_});
  live_ = sessions::LiveSessions::Make({.per_user = 8 * places_}, budget_);
  start(60s);
  // Another host's sockets hold all the share but the newcomers' part.
  auto others = live_->Take("carol", "127.0.0.9", 2 * places_);
  ASSERT_TRUE(others) << others.error();
  struct Case {
    std::string host;
    bool admitted;
  };
  const Case cases[] = {
      {"", false},                                 // no address known
      {"127.0.0.9", false},                        // holds places already
      {"127.0.0.2", true},  {"127.0.0.2", false},  // now holds one
      {"127.0.0.3", true},  {"127.0.0.4", false},  // the share is full
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto a = streamer_->StartSession(Context(), camera_.id, {.SDP = silentOffer()}, "bob", c.host);
    EXPECT_EQ(bool(a), c.admitted) << (a ? a->SessionID : a.error().Message());
    if (!a) {
      EXPECT_TRUE(Is(a.error(), sessions::ErrNodeFull)) << a.error();
    }
  }
}

// Refused offers build nothing: no peer connection, no subscription, no
// places held; an offer whose request ends during set-up gives back all it
// took.
TEST_F(SilentViewers, OffersThatDoNotFitOrWhoseClientLeftLeaveNothingBehind) {
  start(60s);
  std::string offer = silentOffer();
  std::vector<std::string> ids;
  while (live_->HeldBy("alice") + places_ <= live_->Limits().per_user) {
    auto a = streamer_->StartSession(Context(), camera_.id, {.SDP = offer}, "alice", {});
    ASSERT_TRUE(a) << a.error();
    ids.push_back(a->SessionID);
  }
  const size_t held = budget_->Snapshot().held, calls = cap_.Calls().size();
  auto overUser = streamer_->StartSession(Context(), camera_.id, {.SDP = offer}, "alice", {});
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
  auto overBudget = streamer_->StartSession(Context(), camera_.id, {.SDP = offer}, "bob", {});
  ASSERT_FALSE(overBudget);
  EXPECT_TRUE(Is(overBudget.error(), sessions::ErrNodeFull)) << overBudget.error();
  EXPECT_EQ(live_->HeldBy("bob"), 0u);
  others.clear();
  Context gone = Context().WithCancel();
  gone.Cancel();
  EXPECT_FALSE(streamer_->StartSession(gone, camera_.id, {.SDP = offer}, "bob", {}));
  EXPECT_EQ(budget_->Snapshot().held, held);
  EXPECT_EQ(live_->HeldBy("bob"), 0u);
  EXPECT_EQ(cap_.Calls().size(), calls) << "a refused offer subscribed";
  EXPECT_EQ(streamer_->Metrics().ActiveSessions, int(ids.size()));
}

// A UDP port on loopback that takes datagrams and never answers: a socket
// nobody reads.
class SilentPort {
 public:
  SilentPort() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t n = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~SilentPort() { ::close(fd_); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  uint16_t Port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// `sdp` whose one candidate, in every media section, is UDP to `port` on
// loopback.
std::string withCandidateTo(uint16_t port, std::string_view sdp) {
  const std::string candidate =
      fmt::format("a=candidate:1 1 UDP 2122260223 127.0.0.1 {} typ host\r\n", port);
  std::string out;
  for (std::string_view rest = sdp; !rest.empty();) {
    size_t end = rest.find('\n');
    end = end == std::string_view::npos ? rest.size() : end + 1;
    out += rest.substr(0, end);
    if (rest.starts_with("c=")) out += candidate;
    rest.remove_prefix(end);
  }
  return out;
}

size_t openDescriptors() { return size_t(sys::CountOpenFDs().value_or(0)); }
int64_t osThreads() {
  auto status = sys::ReadProcFile("/proc/self/status");
  auto parsed = status ? sys::ParseProcessStatus(*status) : Result<sys::ProcessStatus>(Fail("no"));
  return parsed ? parsed->threads : 0;
}

// Sessions of a camera without audio, whose viewers leave or never come:
// the video writes to a viewer that never connects are held where the
// sending path waits for DTLS, and the idle audio sender's keep-alives wait
// behind them.
class LeavingViewers : public CameraSessions {
 protected:
  void SetUp() override {
    ASSERT_TRUE(camera_.Started());
    // GStreamer's own threads and descriptors, made once per process, are
    // no session's.
    auto warm = streamer(60s);
    ASSERT_TRUE(warm->StartSession(Context(), camera_.id, {.SDP = silentOffer()}, "alice", {}));
  }

  std::unique_ptr<Streamer> streamer(std::chrono::milliseconds iceTimeout,
                                     std::chrono::milliseconds stopWait = 5s) {
    auto s = New(app_, cap_, log::Logger(), {},
                 {.local_addresses = {"127.0.0.1"},
                  .ice_timeout = iceTimeout,
                  .budget = budget_,
                  .live = live_,
                  .stop_wait = stopWait});
    EXPECT_TRUE(s->Start());
    return s;
  }

  // Every subscription of the test's sessions was given back.
  bool subscriptionsGivenBack() {
    auto calls = cap_.Calls();
    auto count = [&](std::string_view call) {
      return std::ranges::count_if(
          calls, [&](const std::string& c) { return c.starts_with(std::string(call) + " "); });
    };
    return count("Subscribe") == count("Unsubscribe") &&
           count("SubscribeAudio") == count("UnsubscribeAudio");
  }

  bool placesGivenBack() { return budget_->Snapshot().held == 0 && live_->Held() == 0; }

  LiveCamera camera_{cap_, false};
};

// Whatever its viewer does, a session ends by its ICE timeout, its stop or
// the node's, or is never committed, and gives back its places, its
// subscriptions, its descriptors and its threads.
TEST_F(LeavingViewers, EverySessionEndsAndGivesBackAllItHeld) {
  enum class Leaves {
    kNeverComes,           // nothing but its offer
    kAtTheAnswer,          // sets the answer and closes its connection
    kWhileICEGathers,      // its request ends before the answer is ready
    kAsItsSessionIsSetUp,  // its request ends once ICE has gathered
    kByStop,               // DELETE
    kWithTheNode,          // the node stops
  };
  SilentPort silent;
  ASSERT_NE(silent.Port(), 0);
  struct Case {
    std::string_view name;
    std::function<std::string()> offer;  // unless it leaves at the answer
    Leaves leaves;
  };
  auto withoutCandidates = [] { return wt::WithoutCandidates(silentOffer()); };
  const Case cases[] = {
      {"an offer without candidates", withoutCandidates, Leaves::kNeverComes},
      {"its one candidate is dropped silently",
       [&] { return withCandidateTo(silent.Port(), withoutCandidates()); }, Leaves::kNeverComes},
      {"its candidates are refused (ICMP)", silentOffer, Leaves::kNeverComes},
      {"a trickling viewer closes its connection at the answer", nullptr, Leaves::kAtTheAnswer},
      {"its request ends while ICE gathers", withoutCandidates, Leaves::kWhileICEGathers},
      {"its request ends as its session is set up", withoutCandidates,
       Leaves::kAsItsSessionIsSetUp},
      {"it stops its session", withoutCandidates, Leaves::kByStop},
      {"the node stops", withoutCandidates, Leaves::kWithTheNode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t descriptors = openDescriptors();
    const int64_t tasks = TaskGroup::LiveTasks(), threads = osThreads();
    std::optional<wt::Receiver> viewer;
    std::string offer;
    if (c.leaves == Leaves::kAtTheAnswer) {
      viewer.emplace();
      offer = viewer->TrickleOffer();
    } else {
      offer = c.offer();
    }
    ASSERT_FALSE(offer.empty());
    // Past the first keep-alive of the idle audio sender (2 s).
    auto s = streamer(5s);
    Context request = Context().WithCancel();
    if (c.leaves == Leaves::kWhileICEGathers) request.Cancel();
    if (c.leaves == Leaves::kAsItsSessionIsSetUp) {
      cap_.OnCall([request](std::string_view call) {
        if (call == "Subscribe") request.Cancel();
      });
    }
    auto answer = s->StartSession(request, camera_.id, {.SDP = offer}, "alice", {});
    cap_.OnCall(nullptr);
    if (c.leaves == Leaves::kWhileICEGathers || c.leaves == Leaves::kAsItsSessionIsSetUp) {
      ASSERT_FALSE(answer) << "nobody takes this answer";
      EXPECT_TRUE(Is(answer.error(), ErrCanceled)) << answer.error();
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(budget_->Snapshot().held, places_);
    }
    switch (c.leaves) {
      case Leaves::kAtTheAnswer:
        EXPECT_TRUE(viewer->SetAnswer(answer->SDP));
        viewer->Close();
        break;
      case Leaves::kByStop:
        EXPECT_TRUE(s->StopSession(answer->SessionID, "alice"));
        break;
      case Leaves::kWithTheNode:
        s->Close();
        break;
      default:
        break;
    }
    EXPECT_TRUE(WaitFor([&] { return s->Metrics().ActiveSessions == 0 && placesGivenBack(); }, 60s))
        << "sessions " << s->Metrics().ActiveSessions << ", places " << budget_->Snapshot().held;
    EXPECT_TRUE(subscriptionsGivenBack());
    s.reset();
    viewer.reset();
    EXPECT_TRUE(WaitFor([&] { return TaskGroup::LiveTasks() <= tasks; }, 30s))
        << TaskGroup::LiveTasks() - tasks << " tasks left";
    EXPECT_TRUE(WaitFor([&] { return openDescriptors() <= descriptors; }, 30s))
        << openDescriptors() - descriptors << " descriptors left open";
    EXPECT_TRUE(WaitFor([&] { return osThreads() <= threads; }, 30s))
        << osThreads() - threads << " threads left";
  }
}

// A session's end held where it gives back its subscriptions: a stop of
// the session and the node's stop still return by their bound, the one the
// node stops with, and the session ends once let go.
TEST_F(LeavingViewers, StopsReturnByTheirBoundWhileASessionsEndIsHeld) {
  for (bool wholeStop : {false, true}) {
    SCOPED_TRACE(wholeStop ? "the node stops" : "the session is stopped");
    auto s = New(app_, cap_, log::Logger(), {},
                 {.local_addresses = {"127.0.0.1"}, .budget = budget_, .live = live_});
    ASSERT_TRUE(s->Start());
    auto answer = s->StartSession(Context(), camera_.id, {.SDP = silentOffer()}, "alice", {});
    ASSERT_TRUE(answer) << answer.error();
    std::promise<void> letGo;
    cap_.OnCall([held = letGo.get_future().share()](std::string_view call) {
      if (call == "Unsubscribe") held.wait();
    });
    std::atomic<bool> returned = false;
    std::thread stop([&] {
      if (wholeStop) {
        s->Stop();
      } else {
        EXPECT_TRUE(s->StopSession(answer->SessionID, "alice"));
      }
      returned = true;
    });
    EXPECT_TRUE(WaitFor([&] { return returned.load(); }, 60s)) << "the stop waits for the end";
    EXPECT_EQ(budget_->Snapshot().held, places_) << "the end was let go";
    letGo.set_value();
    stop.join();
    EXPECT_TRUE(WaitFor([&] { return placesGivenBack(); }));
    cap_.OnCall(nullptr);
  }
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
  auto last = streamer_->StartSession(Context(), cam, {.SDP = offer}, "alice", {});
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(streamer_->Metrics().ActiveSessions, 500);

  auto webrtcOver = streamer_->StartSession(Context(), cam, {.SDP = offer}, "alice", {});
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
  auto again = streamer_->StartSession(Context(), cam, {.SDP = offer}, "alice", {});
  EXPECT_TRUE(again) << again.error();

  streamer_->Close();
  for (auto& t : viewers) t.join();
  EXPECT_EQ(streamer_->Metrics().ActiveSessions, 0);
  EXPECT_EQ(conns.front()->Written().back(), "close 1000 ");
}

}  // namespace
}  // namespace nvr::streaming
