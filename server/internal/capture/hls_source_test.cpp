#include "server/internal/capture/hls_source.h"

#include <gtest/gtest.h>

#include <thread>

namespace nvr::capture {
namespace {

using namespace std::chrono_literals;

TEST(IsHLSURL, Table) {
  struct Case {
    std::string_view name, url;
    bool want;
  };
  for (const Case& c : {
           Case{"http m3u8", "http://cam/live/index.m3u8", true},
           Case{"capitals", "HTTPS://cam/live/INDEX.M3U8", true},
           Case{"m3u with query", "http://cam/a/list.m3u?token=x.ts", true},
           Case{"credentials and port", "https://u:p@cam:8443/s.m3u8", true},
           Case{"rtsp scheme", "rtsp://cam/live.m3u8", false},
           Case{"trailing slash", "http://cam/live.m3u8/", false},
           Case{"ts segment", "http://cam/seg.ts", false},
           Case{"dot in directory only", "http://cam/v1.m3u8/index", false},
           Case{"host only", "http://cam.m3u8", false},
           Case{"fragment", "http://cam/a.m3u8#x", true},
           Case{"not a url", "cam/live.m3u8", false},
           Case{"blank inside", "http://cam/live stream.m3u8", false},
           Case{"bad escape", "http://cam/%zz.m3u8", false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsHLSURL(c.url), c.want);
  }
}

TEST(HLSPacer, BaseDueTimesAndJumps) {
  FakeClock clock;
  HLSPacer pacer(clock);
  const Clock::Steady t0 = clock.SteadyNow();
  EXPECT_EQ(pacer.Due(5'000'000, false), t0);        // audio before any video: at once
  EXPECT_EQ(pacer.Due(1'000'000, true), t0);         // first video frame: the base, at once
  EXPECT_EQ(pacer.Due(1'003'600, true), t0 + 40ms);  // 3600 ticks later
  EXPECT_EQ(pacer.Due(1'007'200, true), t0 + 80ms);
  EXPECT_EQ(pacer.Due(1'007'200, false), t0 + 80ms);           // audio on the same base
  EXPECT_EQ(pacer.Due(5'000'000, false), t0);                  // audio far off: at once, base kept
  EXPECT_EQ(pacer.Due(1'007'201, true), t0 + 80ms + 11111ns);  // one tick, in nanoseconds
  EXPECT_EQ(pacer.Due(1'010'801, true), t0 + 120ms + 11111ns);

  // Back to an earlier time (a playlist entry that restarts its timestamps):
  // the new base, a frame after the frame before, and paced on from there.
  EXPECT_EQ(pacer.Due(1'000'000, true), t0 + 160ms + 11111ns);
  EXPECT_EQ(pacer.Due(1'003'600, true), t0 + 200ms + 11111ns);
  // The same time again is no step forward either.
  EXPECT_EQ(pacer.Due(1'003'600, true), t0 + 240ms + 11111ns);
  // 20 s ahead: likewise.
  EXPECT_EQ(pacer.Due(2'803'600, true), t0 + 280ms + 11111ns);
  // A 10 s step is still paced.
  EXPECT_EQ(pacer.Due(3'703'600, true), t0 + 10s + 280ms + 11111ns);

  // A frame that comes more than 10 s after it was due is the new base, due now.
  clock.Advance(25s);
  const Clock::Steady t1 = clock.SteadyNow();
  EXPECT_EQ(pacer.Due(3'707'200, true), t1);
  EXPECT_EQ(pacer.Due(3'710'800, true), t1 + 40ms);
}

// Collects what the pace loop delivers.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;  // "v<dts>" / "a<pts>"
  void add(std::string s) {
    std::lock_guard lock(mu);
    got.push_back(std::move(s));
    cv.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return got.size() >= n; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return got;
  }
};

FramePtr videoAt(int64_t dts) {
  return NewFrame(VideoCodec::H264, std::vector<Bytes>{{0x65, 1}}, dts, dts);
}
AudioFrame audioAt(int64_t pts) { return AudioFrame{AudioCodec::AAC, {{1, 2}}, pts, false}; }

class PaceLoopTest : public ::testing::Test {
 protected:
  FakeClock clock;
  Sink sink;
  HLSPaceLoop loop{clock, [this](FramePtr f) { sink.add("v" + std::to_string(f->DTS)); },
                   [this](AudioFrame a) { sink.add("a" + std::to_string(a.PTS)); }};
  Context ctx = Context().WithCancel();
  std::thread runner;
  void start() {
    runner = std::thread([this] { loop.Run(ctx); });
  }
  void TearDown() override {
    ctx.Cancel();
    if (runner.joinable()) runner.join();
  }
};

TEST_F(PaceLoopTest, AudioAndVideoArePacedAgainstOneBase) {
  ASSERT_TRUE(loop.PushVideo(
      ctx, NewFrame(VideoCodec::H264, std::vector<Bytes>{{0x67}, {0x68}}, 0, 0), false));
  ASSERT_TRUE(loop.PushVideo(ctx, videoAt(90000)));
  ASSERT_TRUE(loop.PushAudio(ctx, audioAt(90000 + 45000)));
  ASSERT_TRUE(loop.PushVideo(ctx, videoAt(90000 + 90000)));
  start();
  // The announcement (time 0) goes at once without becoming the base; the first
  // timed frame is the base.
  ASSERT_TRUE(sink.waitFor(2));
  clock.WaitForSleepers(1);
  EXPECT_EQ(sink.snapshot(), (std::vector<std::string>{"v0", "v90000"}));
  clock.Advance(400ms);
  clock.WaitForSleepers(1);
  EXPECT_EQ(sink.snapshot().size(), 2u);
  clock.Advance(100ms);  // audio due at base + 0.5 s
  ASSERT_TRUE(sink.waitFor(3));
  EXPECT_EQ(sink.snapshot().back(), "a135000");
  clock.WaitForSleepers(1);
  clock.Advance(500ms);
  ASSERT_TRUE(sink.waitFor(4));
  EXPECT_EQ(sink.snapshot().back(), "v180000");
}

TEST_F(PaceLoopTest, AnEarlierArrivalIsNotHeldUpBehindAWait) {
  start();
  ASSERT_TRUE(loop.PushVideo(ctx, videoAt(0)));
  ASSERT_TRUE(sink.waitFor(1));
  ASSERT_TRUE(loop.PushAudio(ctx, audioAt(90000)));  // due in 1 s
  clock.WaitForSleepers(1);
  ASSERT_TRUE(loop.PushVideo(ctx, videoAt(9000)));  // due in 0.1 s
  clock.WaitForSleepers(1);
  clock.Advance(100ms);
  ASSERT_TRUE(sink.waitFor(2));
  EXPECT_EQ(sink.snapshot()[1], "v9000");
  clock.WaitForSleepers(1);
  clock.Advance(900ms);
  ASSERT_TRUE(sink.waitFor(3));
  EXPECT_EQ(sink.snapshot()[2], "a90000");
}

TEST_F(PaceLoopTest, AHeldFrameWithMoreQueuedCostsOneWait) {
  // Video only, a segment's worth queued behind the frame in wait.
  constexpr int kFrames = 6;
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(loop.PushVideo(ctx, videoAt(int64_t(i) * 3600)));
  start();
  ASSERT_TRUE(sink.waitFor(1));
  for (int i = 1; i < kFrames; ++i) {
    ASSERT_TRUE(clock.WaitForSleepers(1, 10s)) << "the pacer spins instead of waiting";
    clock.Advance(40ms);
    ASSERT_TRUE(sink.waitFor(size_t(i) + 1));
  }
  EXPECT_EQ(clock.Sleeps(), std::vector<std::chrono::nanoseconds>(kFrames - 1, 40ms));
}

// A stream whose timestamps restart (a playlist whose entries each start at
// the same time) is delivered at real time, each frame stamped with the
// moment it was due.
TEST_F(PaceLoopTest, AStreamThatGoesBackIsHeldToRealTime) {
  std::vector<Time> arrivals;
  HLSPaceLoop timed{clock,
                    [&](FramePtr f) {
                      arrivals.push_back(f->Arrival);
                      sink.add("v" + std::to_string(f->DTS));
                    },
                    nullptr};
  constexpr int kEntries = 3, kFrames = 3;
  for (int e = 0; e < kEntries; ++e) {
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(timed.PushVideo(ctx, videoAt(int64_t(i) * 3600)));
  }
  const Time start = clock.Now();
  // Joined before `timed` goes, on every way out of the test.
  struct joiner {
    Context ctx;
    std::thread t;
    ~joiner() {
      ctx.Cancel();
      if (t.joinable()) t.join();
    }
  } run{ctx, std::thread([&] { timed.Run(ctx); })};
  ASSERT_TRUE(sink.waitFor(1));
  for (int i = 1; i < kEntries * kFrames; ++i) {
    ASSERT_TRUE(clock.WaitForSleepers(1, 10s)) << "frame " << i << " was due at once";
    clock.Advance(40ms);
    ASSERT_TRUE(sink.waitFor(size_t(i) + 1));
  }
  EXPECT_EQ(clock.Sleeps(), std::vector<std::chrono::nanoseconds>(kEntries * kFrames - 1, 40ms));
  ctx.Cancel();
  run.t.join();
  ASSERT_EQ(arrivals.size(), size_t(kEntries * kFrames));
  for (size_t i = 0; i < arrivals.size(); ++i) EXPECT_EQ(arrivals[i], start + i * 40ms) << i;
}

TEST_F(PaceLoopTest, CancellationDropsTheFrameInWait) {
  ASSERT_TRUE(loop.PushVideo(ctx, videoAt(0)));
  ASSERT_TRUE(loop.PushVideo(ctx, videoAt(45000)));
  start();
  ASSERT_TRUE(sink.waitFor(1));
  clock.WaitForSleepers(1);
  ctx.Cancel();
  runner.join();
  clock.Advance(1s);
  EXPECT_EQ(sink.snapshot(), (std::vector<std::string>{"v0"}));
}

TEST_F(PaceLoopTest, FullQueueBlocksThePushUntilCancelled) {
  for (size_t i = 0; i < HLSPaceLoop::kQueueSize; ++i) {
    ASSERT_TRUE(loop.PushVideo(ctx, videoAt(int64_t(i) * 3600)));
  }
  Context short_ctx = ctx.WithTimeout(50ms);
  EXPECT_FALSE(loop.PushVideo(short_ctx, videoAt(0)));
}

}  // namespace
}  // namespace nvr::capture
