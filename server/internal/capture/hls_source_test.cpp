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
  EXPECT_EQ(pacer.Due(5'000'000, false), t0);          // audio before any video: at once
  EXPECT_EQ(pacer.Due(1'000'000, true), t0);           // first video frame: the base, at once
  EXPECT_EQ(pacer.Due(1'045'000, true), t0 + 500ms);   // 45000 ticks later
  EXPECT_EQ(pacer.Due(1'045'000, false), t0 + 500ms);  // audio on the same base
  EXPECT_EQ(pacer.Due(1'000'000 + 900'000, true), t0 + 10s);  // exactly 10 s is still paced
  EXPECT_EQ(pacer.Due(1'000'001, true), t0 + 11111ns);        // one tick, in nanoseconds
  EXPECT_EQ(pacer.Due(5'000'000, false), t0);                 // audio far off: at once, base kept
  EXPECT_EQ(pacer.Due(1'090'000, true), t0 + 1s);

  clock.Advance(3s);
  const Clock::Steady t1 = clock.SteadyNow();
  EXPECT_EQ(pacer.Due(1'000'000 + 1'800'000, true), t1);  // 20 s ahead: new base, at once
  EXPECT_EQ(pacer.Due(2'800'000 + 90'000, true), t1 + 1s);
  EXPECT_EQ(pacer.Due(2'800'000 - 90'000, true), t1);  // backwards: new base
  EXPECT_EQ(pacer.Due(2'710'000 + 9'000, true), t1 + 100ms);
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
