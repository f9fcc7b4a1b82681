#include "server/platform/core/log_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace nvr {
namespace {

using namespace std::chrono_literals;

// Whatever the policy, a burst of each kind goes out, then one line an
// interval; each line that goes out after some were held back tells how
// many, and a quiet spell gives back the burst and no more.
TEST(LogThrottle, LetsEachKindsBurstThroughThenALineAnIntervalCountingTheRest) {
  struct Case {
    std::string name;
    LogThrottle::Policy policy;
  };
  for (const Case& c : {Case{"one a window", {.burst = 1, .interval = 10s}},
                        Case{"a burst of ten", {.burst = 10, .interval = 10s}},
                        Case{"a burst of three a second", {.burst = 3, .interval = 1s}}}) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    LogThrottle t(c.policy, clock);
    for (int64_t i = 0; i < c.policy.burst; ++i) ASSERT_EQ(t.Admit("a"), 0) << i;
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(t.Admit("a"), std::nullopt);
    EXPECT_EQ(t.Admit("b"), 0);  // a kind of its own
    clock.Advance(c.policy.interval - 1ns);
    EXPECT_EQ(t.Admit("a"), std::nullopt);
    clock.Advance(1ns);
    EXPECT_EQ(t.Admit("a"), 1001);
    EXPECT_EQ(t.Admit("a"), std::nullopt);
    clock.Advance(100 * c.policy.interval);
    EXPECT_EQ(t.Admit("a"), 1);
    for (int64_t i = 1; i < c.policy.burst; ++i) ASSERT_EQ(t.Admit("a"), 0) << i;
    EXPECT_EQ(t.Admit("a"), std::nullopt);
  }
}

}  // namespace
}  // namespace nvr
