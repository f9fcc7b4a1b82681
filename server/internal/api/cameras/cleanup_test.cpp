// The purge loop on simulated time: its waits, its cutoffs and what it logs.

#include "server/internal/api/cameras/cleanup.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "test/support/api_testing.h"

namespace nvr::api {
namespace {

using namespace std::chrono_literals;

// Stands in for the database under the purge worker. Both deletions go through note(), which
// writes down the cutoff and hands back the preset result, so one list shows the order, the number
// and the cutoffs of the calls. The worker may run on a thread of its own, hence the mutex round
// that list.
struct FakeCleanup final : cleanupStore {
  // Called at the start of each pass's events deletion, before the call is noted and with the
  // mutex free, so a hook may move the clock or cancel a context without blocking the store.
  std::function<void(const Context&)> duringEvents;  // runs inside the first deletion
  std::mutex mu;
  std::vector<std::string> calls;  // "events <cutoff>", "audit <cutoff>"
  // What the deletions answer, a row count or an error. They are read without the mutex, so a test
  // sets them before the loop starts.
  Result<int64_t> events = 0, audit = 0;
  // cleanupStore
  Result<int64_t> DeleteOldCameraEvents(const Context& ctx, Time cutoff) override {
    if (duringEvents) duringEvents(ctx);
    return note("events", ctx, cutoff, events);
  }
  Result<int64_t> DeleteOldAuditEntries(const Context& ctx, Time cutoff) override {
    return note("audit", ctx, cutoff, audit);
  }
  Result<int64_t> note(std::string_view what, const Context& ctx, Time cutoff,
                       const Result<int64_t>& r) {
    // Holds for both deletions in every test here: the worker must give each call a context with a
    // deadline.
    EXPECT_TRUE(ctx.Deadline().has_value());
    std::lock_guard lock(mu);
    calls.push_back(std::string(what) + " " + FormatRFC3339(cutoff));
    return r;
  }
  size_t count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

TEST(Cleanup, WaitsAMinuteThenPurgesHourly) {
  FakeClock clock(ParseTime("2026-03-31T12:00:00Z").value());
  FakeCleanup store;
  store.events = 4;
  auto logs = std::make_shared<testing::MemoryLog>();
  cleanupWorker w{testing::LoggerTo(logs), &store, &clock};
  Context ctx = Context::Background().WithCancel();
  // Locals go in reverse order: `ender` cancels the context first, then `loop` joins, then the
  // worker, store and clock disappear. Without `ender`, a failed ASSERT would leave the join
  // waiting for a loop that nobody stops.
  std::jthread loop([&] { w.cleanup(ctx); });
  struct Ender {
    Context& ctx;
    ~Ender() { ctx.Cancel(); }
  } ender{ctx};
  // The loop has asked for its n-th wait.
  auto asked = [&](size_t n) {
    // The limit is real time, because the simulated clock moves only when the test moves it. A
    // loop that never asks fails the test after 30 s instead of hanging it.
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1ms)) {
      if (clock.Sleeps().size() >= n) return true;
    }
    return false;
  };

  ASSERT_TRUE(asked(1));
  EXPECT_EQ(store.count(), 0u);
  clock.Advance(60s);
  // The second wait begins only after the pass, so from here the loop is parked and `calls` can be
  // read without the mutex.
  ASSERT_TRUE(asked(2));
  ASSERT_EQ(store.count(), 2u);
  // The cutoff counts from the time of the pass, not from the start of the loop: 12:00 plus 60 s
  // is 12:01 on 31 March, and 30 days back from there is 12:01 on 1 March.
  EXPECT_EQ(store.calls[0], "events 2026-03-01T12:01:00Z");
  EXPECT_TRUE(store.calls[1].starts_with("audit 2023-")) << store.calls[1];
  EXPECT_EQ(clock.Sleeps(), (std::vector<std::chrono::nanoseconds>{60s, 1h}));

  auto info = logs->WithMsg("cleaned up old camera events");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["deleted"], 4);
  EXPECT_TRUE(logs->WithMsg("cleaned up old audit entries").empty());  // none went
}

TEST(Cleanup, AFailedDeleteIsLoggedAndTheOtherStillRuns) {
  FakeClock clock;
  FakeCleanup store;
  store.events = Fail("database is locked");
  store.audit = 2;
  auto logs = std::make_shared<testing::MemoryLog>();
  cleanupWorker w{testing::LoggerTo(logs), &store, &clock};
  // One pass on the test's own thread, so neither a wait nor a move of the clock is needed.
  w.runCleanup();
  auto failed = logs->WithMsg("cleanup camera events");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_EQ(failed[0]["err"], "database is locked");
  EXPECT_EQ(logs->WithMsg("cleaned up old audit entries").size(), 1u);
}

TEST(Cleanup, Cutoffs) {
  struct Case {
    const char* now;
    const char* events;
    const char* audit;
  } cases[] = {
      {"2026-03-31T12:00:00Z", "2026-03-01T12:00:00Z", "2023-03-31T12:00:00Z"},
      // Across a year end; the time of day is kept to the second.
      {"2026-01-15T23:59:59Z", "2025-12-16T23:59:59Z", "2023-01-15T23:59:59Z"},
      // From 29 February three years back there is none: 1 March.
      {"2024-02-29T08:30:00Z", "2024-01-30T08:30:00Z", "2021-03-01T08:30:00Z"},
      // 29 February to 29 February when both are leap years.
      {"2028-02-29T00:00:00Z", "2028-01-30T00:00:00Z", "2025-03-01T00:00:00Z"},
      {"2027-02-28T06:00:00Z", "2027-01-29T06:00:00Z", "2024-02-28T06:00:00Z"},
  };
  // Events go back 30 days, audit entries three calendar years. 15 January less 30 days is 16
  // December, while the audit cutoff keeps day and month.
  for (const Case& c : cases) {
    Time now = ParseTime(c.now).value();
    EXPECT_EQ(FormatRFC3339(cameraEventCutoff(now)), c.events) << c.now;
    EXPECT_EQ(FormatRFC3339(auditEntryCutoff(now)), c.audit) << c.now;
  }
}

// The loop's n-th wait has begun.
bool asked(FakeClock& clock, size_t n) {
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1ms)) {
    if (clock.Sleeps().size() >= n) return true;
  }
  return false;
}

TEST(Cleanup, TheHourCountsFromTheEndOfAPass) {
  FakeClock clock;
  FakeCleanup store;
  // A slow pass: ten minutes go by while it deletes.
  store.duringEvents = [&](const Context&) { clock.Advance(10min); };
  cleanupWorker w{testing::LoggerTo(std::make_shared<testing::MemoryLog>()), &store, &clock};
  Context ctx = Context::Background().WithCancel();
  std::jthread loop([&] { w.cleanup(ctx); });
  struct Ender {
    Context& ctx;
    ~Ender() { ctx.Cancel(); }
  } ender{ctx};

  ASSERT_TRUE(asked(clock, 1));
  clock.Advance(60s);
  ASSERT_TRUE(asked(clock, 2));
  EXPECT_EQ(store.count(), 2u);
  // The pass began at minute 1 and ended at minute 11, so the next is due at minute 71. These
  // steps reach minutes 61 and 70, and the last one reaches 71.
  clock.Advance(50min);  // an hour after the pass began
  clock.Advance(9min);
  EXPECT_EQ(store.count(), 2u);
  clock.Advance(1min);  // an hour after it ended
  ASSERT_TRUE(asked(clock, 3));
  EXPECT_EQ(store.count(), 4u);
}

TEST(Cleanup, StoppingInTheFirstMinuteRunsNoPass) {
  FakeClock clock;
  FakeCleanup store;
  cleanupWorker w{testing::LoggerTo(std::make_shared<testing::MemoryLog>()), &store, &clock};
  Context ctx = Context::Background().WithCancel();
  std::jthread loop([&] { w.cleanup(ctx); });
  ASSERT_TRUE(asked(clock, 1));
  // One second short of the first pass, so only the cancellation can end this wait.
  clock.Advance(59s);
  ctx.Cancel();
  loop.join();
  EXPECT_EQ(store.count(), 0u);
}

TEST(Cleanup, ShutdownDuringAPassDoesNotCutItShort) {
  FakeClock clock;
  FakeCleanup store;
  Context root = Context::Background().WithCancel();
  // Starts as true so that the test also fails if the hook never runs.
  bool passEnded = true;
  store.duringEvents = [&](const Context& pass) {
    root.Cancel();
    // Read right after the root is cancelled: a pass context derived from the root would already
    // be done here.
    passEnded = pass.Done();
  };
  cleanupWorker w{testing::LoggerTo(std::make_shared<testing::MemoryLog>()), &store, &clock};
  std::jthread loop([&] { w.cleanup(root); });
  ASSERT_TRUE(asked(clock, 1));
  clock.Advance(60s);
  loop.join();  // the root has ended: no further wait
  EXPECT_FALSE(passEnded);
  EXPECT_EQ(store.count(), 2u);  // the audit deletion still ran
}

}  // namespace
}  // namespace nvr::api
