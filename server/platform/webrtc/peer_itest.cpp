// A Peer against a second webrtcbin on loopback: packets from live encoders
// reach the viewer through ICE, DTLS and SRTP and decode there; a departed
// viewer ends as a failed connection.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "server/platform/webrtc/criticals_testing.h"
#include "server/platform/webrtc/peer.h"
#include "server/platform/webrtc/testing.h"

namespace nvr::webrtc {
namespace {

using namespace std::chrono_literals;

struct States {
  std::mutex mu;
  std::vector<IceState> seen;
  void Add(IceState s) {
    std::lock_guard lock(mu);
    seen.push_back(s);
  }
  std::string Text() {
    std::lock_guard lock(mu);
    std::string out;
    for (IceState s : seen) out += std::string(IceStateName(s)) + " ";
    return out;
  }
  bool Has(IceState s) {
    std::lock_guard lock(mu);
    return std::ranges::find(seen, s) != seen.end();
  }
};

// A camera's two live tracks, written into `peer` as they are made. Our
// packets carry payload type 96 and 111; the peer restamps them.
struct CameraTracks {
  explicit CameraTracks(Peer& peer)
      : video(testing::RtpSource::kVideo,
              [&peer](std::span<const uint8_t> p) { (void)peer.WriteVideo(p); }),
        audio(testing::RtpSource::kAudio,
              [&peer](std::span<const uint8_t> p) { (void)peer.WriteAudio(p); }) {}
  bool Started() const { return video.Started() && audio.Started(); }
  void Stop() {
    video.Stop();
    audio.Stop();
  }
  testing::RtpSource video, audio;
};

std::vector<uint8_t> emptyRtp() { return {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}; }

template <class F>
bool waitFor(F done, std::chrono::seconds timeout = 30s) {
  for (auto until = std::chrono::steady_clock::now() + timeout; !done();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(PeerLoopback, ViewerDecodesVideoAndReceivesAudioThenLeaves) {
  testing::Receiver viewer;
  std::string offer = viewer.Offer();
  ASSERT_FALSE(offer.empty());
  auto made = Peer::Answer(Context(), offer,
                           {.video_ssrc = 1111,
                            .audio_ssrc = 2222,
                            .local_addresses = {"127.0.0.1"},
                            // Longer than two of the viewer's RTCP intervals (5 s).
                            .ice_timeout = 12s});
  ASSERT_TRUE(made) << made.error();
  Peer& peer = **made;
  EXPECT_EQ(peer.VideoPT(), 102);
  EXPECT_EQ(peer.AudioPT(), 109);
  States states;
  peer.OnIceState([&](IceState s) { states.Add(s); });
  ASSERT_TRUE(viewer.SetAnswer(peer.AnswerSdp()));

  CameraTracks tracks(peer);
  ASSERT_TRUE(tracks.Started());

  EXPECT_TRUE(waitFor([&] { return viewer.VideoFrames() >= 30 && viewer.AudioPackets() >= 10; }))
      << "frames " << viewer.VideoFrames() << ", audio packets " << viewer.AudioPackets()
      << ", viewer ice " << IceStateName(viewer.State()) << ", ours " << states.Text();
  EXPECT_TRUE(states.Has(IceState::Connected) || states.Has(IceState::Completed));

  EXPECT_FALSE(states.Has(IceState::Failed)) << states.Text();

  // The viewer vanishes without a word: its RTCP reports stop while we send.
  viewer.Close();
  EXPECT_TRUE(waitFor([&] { return states.Has(IceState::Failed); }, 60s));
  tracks.Stop();
  peer.Close();
}

// A camera whose first keyframe, or audio that starts, comes long after the
// answer: the sender added for it at the answer must still be the one its
// packets go out under, not one the session has meanwhile said goodbye to.
TEST(PeerLoopback, TracksThatStartLateKeepTheirSenders) {
  testing::Receiver viewer;
  std::string offer = viewer.Offer();
  ASSERT_FALSE(offer.empty());
  testing::SessionWatch watch;
  auto made = Peer::Answer(
      Context(), offer, {.video_ssrc = 1111, .audio_ssrc = 2222, .local_addresses = {"127.0.0.1"}});
  ASSERT_TRUE(made) << made.error();
  Peer& peer = **made;
  // The session looks for idle senders whenever it reports: every second
  // here rather than every few, so that 5 s of silence are enough to tell.
  GObject* session = watch.Session();
  ASSERT_NE(session, nullptr);
  g_object_set(session, "rtcp-min-interval", guint64(GST_SECOND), nullptr);
  g_object_unref(session);
  ASSERT_TRUE(viewer.SetAnswer(peer.AnswerSdp()));
  ASSERT_TRUE(waitFor([&] {
    return viewer.State() == IceState::Connected || viewer.State() == IceState::Completed;
  }));

  std::this_thread::sleep_for(8s);
  auto before = watch.InternalSSRCs();
  std::ranges::sort(before);
  EXPECT_EQ(before, (std::vector<uint32_t>{1111, 2222}));

  CameraTracks tracks(peer);
  ASSERT_TRUE(tracks.Started());
  EXPECT_TRUE(waitFor([&] { return viewer.VideoFrames() >= 30 && viewer.AudioPackets() >= 10; }))
      << "frames " << viewer.VideoFrames() << ", audio packets " << viewer.AudioPackets();
  EXPECT_EQ(viewer.VideoSSRCs(), std::vector<uint32_t>{1111});
  EXPECT_EQ(viewer.ByeSSRCs(), std::vector<uint32_t>{});
  auto after = watch.InternalSSRCs();
  std::ranges::sort(after);
  EXPECT_EQ(after, (std::vector<uint32_t>{1111, 2222}));
  tracks.Stop();
  peer.Close();
}

// A sender report needs the sender's clock rate. A session that has to ask
// webrtcbin for it drops its lock for that in the middle of its walk over
// its sources, and the viewer's first RTCP adds one to them meanwhile.
TEST(PeerLoopback, TheSessionReportsAsOurSendersWithoutAskingForTheirCaps) {
  testing::Receiver viewer;
  std::string offer = viewer.Offer();
  ASSERT_FALSE(offer.empty());
  testing::SessionWatch watch;
  auto made = Peer::Answer(
      Context(), offer, {.video_ssrc = 1111, .audio_ssrc = 2222, .local_addresses = {"127.0.0.1"}});
  ASSERT_TRUE(made) << made.error();
  Peer& peer = **made;
  ASSERT_TRUE(viewer.SetAnswer(peer.AnswerSdp()));
  CameraTracks tracks(peer);
  ASSERT_TRUE(tracks.Started());
  EXPECT_TRUE(waitFor([&] {
    auto reported = watch.ReportedSSRCs();
    std::ranges::sort(reported);
    return viewer.VideoFrames() >= 30 && reported == std::vector<uint32_t>{1111, 2222};
  })) << "frames "
      << viewer.VideoFrames();
  EXPECT_EQ(watch.AskedPayloadTypes(), std::vector<guint>{});
  tracks.Stop();
  peer.Close();
}

size_t openDescriptors() {
  return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                              std::filesystem::directory_iterator()));
}

// An offer whose viewer is gone before the answer: nothing ever answers its
// candidates.
std::string offerOfAViewerThatNeverConnects() {
  testing::Receiver gone;
  return gone.Offer();
}

// A connection not up within its timeout is reported failed whatever ICE
// does, also while a camera without audio writes to it: its writes are held
// where the sending path waits for DTLS, and the keep-alives of the idle
// audio sender wait behind them.
TEST(PeerLoopback, AConnectionNotUpWithinItsTimeoutIsReportedFailed) {
  testing::Receiver viewer;
  struct Case {
    std::string_view name;
    std::string offer;
  };
  const Case cases[] = {
      {"the answer never reaches the viewer", viewer.Offer()},
      {"an offer without candidates",
       testing::WithoutCandidates(offerOfAViewerThatNeverConnects())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.offer.empty());
    auto made = Peer::Answer(Context(), c.offer,
                             {.video_ssrc = 1111,
                              .audio_ssrc = 2222,
                              .local_addresses = {"127.0.0.1"},
                              // Past the idle audio sender's first keep-alive (2 s).
                              .ice_timeout = 5s});
    ASSERT_TRUE(made) << made.error();
    Peer& peer = **made;
    States states;
    peer.OnIceState([&](IceState s) { states.Add(s); });
    testing::RtpSource video(testing::RtpSource::kVideo,
                             [&](std::span<const uint8_t> p) { (void)peer.WriteVideo(p); });
    ASSERT_TRUE(video.Started());
    EXPECT_TRUE(waitFor([&] { return states.Has(IceState::Failed); })) << states.Text();
    peer.Close();
    video.Stop();
  }
}

// The camera keeps writing to a viewer that never connects: its writes are
// held where the sending path waits for DTLS, the keep-alive of the idle
// audio sender waits behind them, and Close still ends both.
TEST(PeerLoopback, CloseEndsWritesHeldForAViewerThatNeverConnects) {
  auto made =
      Peer::Answer(Context(), offerOfAViewerThatNeverConnects(),
                   {.video_ssrc = 1111, .audio_ssrc = 2222, .local_addresses = {"127.0.0.1"}});
  ASSERT_TRUE(made) << made.error();
  Peer& peer = **made;
  std::atomic<int> writes = 0;
  testing::RtpSource video(testing::RtpSource::kVideo, [&](std::span<const uint8_t> p) {
    ++writes;
    (void)peer.WriteVideo(p);
  });
  ASSERT_TRUE(video.Started());
  ASSERT_TRUE(waitFor([&] { return writes.load() > 0; }));
  // Past a keyframe, whose packets are on their way down, and past the idle
  // audio sender's keep-alive (2 s), which waits behind them.
  std::this_thread::sleep_for(3s);
  std::atomic<bool> closed = false;
  std::thread closer([&] {
    peer.Close();
    closed = true;
  });
  const bool ended = waitFor([&] { return closed.load(); }, 20s);
  EXPECT_TRUE(ended) << "Close waits for a write the pipeline holds";
  if (!ended) std::abort();  // the writer and the closer would hang the run
  closer.join();
  EXPECT_FALSE(peer.WriteVideo(emptyRtp()));
  video.Stop();
}

// A connection holds no more descriptors than DescriptorsPerPeer counts for
// it, gathering on one address or on every interface, and none once closed.
TEST(PeerLoopback, AConnectionHoldsAtMostItsDescriptorsAndNoneOnceClosed) {
  // GStreamer's own, opened once per process, are not the connection's.
  (void)Peer::Answer(Context(), offerOfAViewerThatNeverConnects(),
                     {.video_ssrc = 1, .audio_ssrc = 2, .local_addresses = {"127.0.0.1"}});
  for (const std::vector<std::string>& addresses :
       {std::vector<std::string>{"127.0.0.1"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(addresses.empty() ? "every interface" : addresses.front());
    std::string offer = offerOfAViewerThatNeverConnects();
    PeerOptions opts{.video_ssrc = 1111, .audio_ssrc = 2222, .local_addresses = addresses};
    const size_t bound = DescriptorsPerPeer(opts);
    const size_t before = openDescriptors();
    auto made = Peer::Answer(Context(), offer, opts);
    ASSERT_TRUE(made) << made.error();
    std::this_thread::sleep_for(1s);  // connectivity checks have begun
    const size_t held = openDescriptors() - before;
    EXPECT_LE(held, bound);
    (*made)->Close();
    made->reset();
    EXPECT_TRUE(waitFor([&] { return openDescriptors() <= before; }, 10s))
        << openDescriptors() - before << " left open";
  }
}

}  // namespace
}  // namespace nvr::webrtc
