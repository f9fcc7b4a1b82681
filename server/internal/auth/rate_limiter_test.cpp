/*
 * Runs the limiter on a fake clock that the tests advance by hand, so refill and idle time are
 * checked to the exact boundary without real waiting. The clean-up runs in its own task, so its
 * tests first wait until that task sleeps on the clock, then advance or cancel. The last test is
 * separate: a table of remote addresses and the host expected from each.
 */
#include "server/internal/auth/rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "server/internal/auth/client_ip.h"

namespace nvr::auth {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiter, BurstThenOneTokenPerInterval) {
  struct Case {
    std::string name;
    double rps;
    int burst;
    std::chrono::milliseconds interval;  // one token comes back per interval
  };
  for (const Case& c : {Case{"client auth: 10 per minute", 1.0 / 6, 10, 6000ms},
                        Case{"heavy: 0.5 per second", 0.5, 30, 2000ms}}) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    rateLimiter limiter(c.rps, c.burst, clock);
    for (int i = 0; i < c.burst; ++i) EXPECT_TRUE(limiter.allow("10.0.0.1")) << i;
    EXPECT_FALSE(limiter.allow("10.0.0.1"));
    EXPECT_TRUE(limiter.allow("10.0.0.2")) << "each client has its own bucket";
    EXPECT_TRUE(limiter.allow("")) << "requests without an address share one bucket";

    // For the 6 s interval and burst of 10, fullAt is now 60 s and the tolerance 54 s. At 5.999 s
    // it lies 54.001 s ahead, so the request fails; at 6 s it lies exactly 54 s ahead and passes.
    clock.Advance(c.interval - 1ms);
    EXPECT_FALSE(limiter.allow("10.0.0.1"));
    clock.Advance(1ms);
    EXPECT_TRUE(limiter.allow("10.0.0.1"));
    EXPECT_FALSE(limiter.allow("10.0.0.1")) << "refusals take nothing, but give nothing";

    clock.Advance(c.interval * 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.allow("10.0.0.1")) << i;
    EXPECT_FALSE(limiter.allow("10.0.0.1"));

    // Ten times the refill needed: fullAt is long past, and take counts from now instead, so the
    // surplus time is not saved up.
    clock.Advance(c.interval * c.burst * 10);
    for (int i = 0; i < c.burst; ++i) EXPECT_TRUE(limiter.allow("10.0.0.1")) << i;
    EXPECT_FALSE(limiter.allow("10.0.0.1")) << "the bucket holds no more than the burst";
  }
}

TEST(RateLimiter, ConcurrentFirstRequestsShareOneBucket) {
  FakeClock clock;
  // One token takes 1e15 ns, over eleven days, so the 40 attempts share the initial 10 whichever
  // thread creates the bucket.
  rateLimiter limiter(1e-6, 10, clock);
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) allowed += limiter.allow("10.0.0.9") ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed, 10);
}

TEST(RateLimiter, ForgetsClientsIdleForLongerThanTheTTL) {
  FakeClock clock;
  // Practically no refill: only the clean-up can give a token back.
  rateLimiter limiter(1e-6, 1, clock);
  Context root;
  ASSERT_TRUE(limiter.startCleanup(root));
  EXPECT_FALSE(limiter.startCleanup(root));
  // Waiting for the sleeper first keeps the clock from moving before the task has begun its sleep.
  // The count starts at 1 for that first sleep, so each tick waits for one more.
  auto tick = [&, ticks = size_t(1)]() mutable {
    clock.WaitForSleepers(1);
    clock.Advance(rateLimiter::kCleanupInterval);
    // The pass is over once the task sleeps again.
    while (clock.Sleeps().size() <= ticks) std::this_thread::sleep_for(1ms);
    ++ticks;
  };

  ASSERT_TRUE(limiter.allow("idle 240 s"));
  ASSERT_FALSE(limiter.allow("idle 240 s"));
  tick();  // t = 60
  ASSERT_TRUE(limiter.allow("idle 180 s"));
  ASSERT_FALSE(limiter.allow("idle 180 s"));
  tick();  // 120
  tick();  // 180
  // The cutoff is now 60 s: the client last seen at 0 is erased, the one last seen at 60 is not,
  // since only older stamps go. A pass earlier the cutoff was 0, which still kept the first.
  tick();  // 240

  EXPECT_TRUE(limiter.allow("idle 240 s")) << "forgotten: a full bucket again";
  EXPECT_FALSE(limiter.allow("idle 180 s")) << "idle for exactly the TTL is kept";
  for (auto d : clock.Sleeps()) EXPECT_EQ(d, rateLimiter::kCleanupInterval);

  root.Cancel();
  limiter.Stop();
  limiter.Stop();
}

TEST(RateLimiter, CleanupEndsWithItsContext) {
  FakeClock clock;
  rateLimiter limiter(1, 1, clock);
  Context stop;
  ASSERT_TRUE(limiter.startCleanup(stop));
  clock.WaitForSleepers(1);
  stop.Cancel();
  limiter.Stop();  // joins: would hang if the task kept sleeping
}

TEST(ClientIP, HostOfTheRemoteAddress) {
  struct Case {
    std::string_view remote, want;
  };
  for (const Case& c : {
           // A port is split off only from a well-formed address; input without one, or with
           // misplaced brackets, is expected back unchanged.
           Case{"127.0.0.1:5555", "127.0.0.1"},
           Case{"[::1]:5555", "::1"},
           Case{"[fe80::1%eth0]:80", "fe80::1%eth0"},
           Case{"example.test:80", "example.test"},
           Case{"10.0.0.1:", "10.0.0.1"},
           Case{":80", ""},
           Case{"", ""},
           Case{"10.0.0.1", "10.0.0.1"},
           Case{"::1", "::1"},
           Case{"[::1]", "[::1]"},
           Case{"[::1]x:80", "[::1]x:80"},
           Case{"[::1:80", "[::1:80"},
           Case{"10.0.0.1]:80", "10.0.0.1]:80"},
           Case{"1[0:80", "1[0:80"},
           Case{"@", "@"},
       }) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(clientIP(c.remote), c.want);
  }
}

}  // namespace
}  // namespace nvr::auth
