// The purge loop on simulated time: its waits, its cutoffs and what it logs.

#include "server/internal/api/cleanup.h"

#include <gtest/gtest.h>

#include <thread>

#include "server/internal/api/api_testing.h"

namespace nvr::api {
namespace {

using namespace std::chrono_literals;

struct FakeCleanup final : cleanupStore {
  std::mutex mu;
  std::vector<std::string> calls;  // "events <cutoff>", "audit <cutoff>"
  Result<int64_t> events = 0, audit = 0;
  // cleanupStore
  Result<int64_t> DeleteOldCameraEvents(const Context& ctx, Time cutoff) override {
    return note("events", ctx, cutoff, events);
  }
  Result<int64_t> DeleteOldAuditEntries(const Context& ctx, Time cutoff) override {
    return note("audit", ctx, cutoff, audit);
  }
  Result<int64_t> note(std::string_view what, const Context& ctx, Time cutoff,
                       const Result<int64_t>& r) {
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
  std::jthread loop([&] { w.cleanup(ctx); });
  struct Ender {
    Context& ctx;
    ~Ender() { ctx.Cancel(); }
  } ender{ctx};
  // The loop has asked for its n-th wait.
  auto asked = [&](size_t n) {
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1ms)) {
      if (clock.Sleeps().size() >= n) return true;
    }
    return false;
  };

  ASSERT_TRUE(asked(1));
  EXPECT_EQ(store.count(), 0u);
  clock.Advance(60s);
  ASSERT_TRUE(asked(2));
  ASSERT_EQ(store.count(), 2u);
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
  w.purge(Context());
  auto failed = logs->WithMsg("cleanup camera events");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_EQ(failed[0]["err"], "database is locked");
  EXPECT_EQ(logs->WithMsg("cleaned up old audit entries").size(), 1u);
}

}  // namespace
}  // namespace nvr::api
