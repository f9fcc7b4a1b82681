#include "server/platform/hls/log_throttle.h"

#include <gtest/gtest.h>

namespace nvr::hls {
namespace {

using std::chrono::seconds;

// A burst goes out, then one line an interval; each line that goes out after
// some were held back tells how many.
TEST(LogThrottle, LetsABurstThroughThenALineAnIntervalCountingTheRest) {
  LogThrottle t;
  const LogThrottle::Steady start{seconds(100)};
  uint64_t dropped = 99;
  for (uint64_t i = 0; i < LogThrottle::kBurst; ++i) {
    ASSERT_TRUE(t.Admit(start, dropped)) << i;
    EXPECT_EQ(dropped, 0u);
  }
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(t.Admit(start + seconds(9), dropped));
  ASSERT_TRUE(t.Admit(start + LogThrottle::kInterval, dropped));
  EXPECT_EQ(dropped, 1000u);
  EXPECT_FALSE(t.Admit(start + LogThrottle::kInterval, dropped));
  // A quiet spell gives the burst back, and no more than the burst.
  const auto later = start + 100 * LogThrottle::kInterval;
  for (uint64_t i = 0; i < LogThrottle::kBurst; ++i) ASSERT_TRUE(t.Admit(later, dropped)) << i;
  EXPECT_EQ(dropped, 0u);
  EXPECT_FALSE(t.Admit(later, dropped));
}

}  // namespace
}  // namespace nvr::hls
