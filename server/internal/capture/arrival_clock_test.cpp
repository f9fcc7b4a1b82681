#include "server/internal/capture/arrival_clock.h"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

namespace nvr::capture {
namespace {

using namespace std::chrono_literals;

// A camera sending 25 frames a second that reach the machine 5 ms after they
// were taken, handled by a reader that wakes every 500 ms and takes what came:
// each is placed within a frame of when it came, whatever its timestamps say.
TEST(ArrivalClock, ReadsArrivalsBackThroughBatchesDriftAndJumps) {
  struct Case {
    std::string_view name;
    // The camera's media time (90 kHz) of frame i.
    std::function<int64_t(int)> pts;
  };
  const Time t0 = Time(std::chrono::seconds(1'700'000'000));
  for (const Case& c : {
           Case{"steady clock", [](int i) { return int64_t(i) * 3600; }},
           Case{"camera clock 0.05 % slow", [](int i) { return int64_t(i) * 3600 * 9995 / 10000; }},
           Case{"camera clock 0.05 % fast",
                [](int i) { return int64_t(i) * 3600 * 10005 / 10000; }},
           Case{"camera clock set back 5 s after a minute",
                [](int i) { return int64_t(i) * 3600 - (i >= 1500 ? 5 * 90000 : 0); }},
           Case{"camera clock set forward an hour after a minute",
                [](int i) { return int64_t(i) * 3600 + (i >= 1500 ? 3600LL * 90000 : 0); }},
           // Timestamps that disagree with the pace the frames come at place nothing.
           Case{"stamps four times fast", [](int i) { return int64_t(i) * 14400; }},
           Case{"stamps four times slow", [](int i) { return int64_t(i) * 900; }},
           Case{"two frames a stamp", [](int i) { return int64_t(i / 2) * 7200; }},
           Case{"five frames a stamp", [](int i) { return int64_t(i / 5) * 18000; }},
           Case{"one stamp for all", [](int) { return int64_t(42); }},
           Case{"jitter of 30 ms, some steps going back",
                [](int i) { return int64_t(i) * 3600 + (int64_t(i) * 7919 % 61 - 30) * 90; }},
       }) {
    SCOPED_TRACE(c.name);
    arrivalClock clock;
    Time last{};
    for (int i = 0; i < 25 * 600; ++i) {
      Time truth = t0 + i * 40ms + 5ms;
      // The wake after the frame came: the next multiple of 500 ms.
      Time now = t0 + (((truth - t0) / 500ms) + 1) * 500ms;
      Time at = clock.At(c.pts(i), now);
      ASSERT_LE(at, now) << i;
      ASSERT_GE(at, last) << i;
      last = at;
      // The first batch, and the one after a jump back, cannot be known better than the wake.
      bool settling = i < 13 || (i >= 1500 && i < 1513);
      if (!settling) {
        ASSERT_GE(at, truth - 41ms) << i;
        ASSERT_LE(at, truth + 41ms) << i;
      }
    }
  }
}

TEST(ArrivalClock, AWallClockSetBackIsFollowed) {
  arrivalClock clock;
  Time t0 = Time(std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(clock.At(0, t0), t0);
  EXPECT_EQ(clock.At(3600, t0 + 40ms), t0 + 40ms);
  Time back = t0 - 1h;
  EXPECT_EQ(clock.At(7200, back), back);
}

}  // namespace
}  // namespace nvr::capture
