// The export pace: a full bucket first, then the configured byte rate.

#include "server/internal/api/recordings/export_limiter.h"

#include <gtest/gtest.h>

#include <thread>

namespace nvr::api {
namespace {

using namespace std::chrono_literals;

TEST(ExportLimiter, NoneWithoutARate) {
  EXPECT_EQ(newExportLimiter(0), nullptr);
  EXPECT_EQ(newExportLimiter(-3), nullptr);
  EXPECT_NE(newExportLimiter(1), nullptr);
}

TEST(ExportLimiter, TheBurstGoesAtOnceThenTheRate) {
  FakeClock clock;
  std::unique_ptr<byteRateLimiter> lim = newExportLimiter(2, clock);  // 2 MiB/s
  Context ctx;
  EXPECT_TRUE(lim->WaitN(ctx, byteRateLimiter::kBurst));
  EXPECT_TRUE(clock.Sleeps().empty());

  // 1 MiB more takes half a second at 2 MiB/s.
  std::thread waiter([&] { EXPECT_TRUE(lim->WaitN(ctx, 1 << 20)); });
  ASSERT_TRUE(clock.WaitForSleepers(1, 30s));
  clock.Advance(500ms);
  waiter.join();
  EXPECT_EQ(clock.Sleeps(), std::vector<std::chrono::nanoseconds>{500ms});

  // The half second refilled nothing beyond what was booked.
  std::thread next([&] { EXPECT_TRUE(lim->WaitN(ctx, 1 << 20)); });
  ASSERT_TRUE(clock.WaitForSleepers(1, 30s));
  clock.Advance(500ms);
  next.join();
  EXPECT_EQ(clock.Sleeps().back(), 500ms);
}

TEST(ExportLimiter, AnEndedContextStopsTheWait) {
  FakeClock clock;
  std::unique_ptr<byteRateLimiter> lim = newExportLimiter(1, clock);
  Context ctx = Context::Background().WithCancel();
  EXPECT_TRUE(lim->WaitN(ctx, byteRateLimiter::kBurst));
  std::thread waiter([&] { EXPECT_FALSE(lim->WaitN(ctx, 1 << 20)); });
  ASSERT_TRUE(clock.WaitForSleepers(1, 30s));
  ctx.Cancel();
  waiter.join();
}

}  // namespace
}  // namespace nvr::api
