/*
 * Checks what is logged when guarded code throws, how the live task count moves, and when RunLoop
 * runs its function again. Log lines go to a writer in memory and are compared as parsed JSON. The
 * restart tests use a fake clock: they wait until the loop is asleep, then advance the clock or
 * cancel the context. Tasks run on other threads, so results are read after Join or under a lock.
 */
#include "server/pkg/logger/guard.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

namespace nvr::log {
namespace {

using namespace std::chrono_literals;

// Parses each line as it arrives, so a line that is not valid JSON throws in Write. The lock is
// there because tasks log from their own threads.
class MemoryWriter final : public LineWriter {
 public:
  Result<size_t> Write(std::span<const char> line) override {
    std::lock_guard lock(mu_);
    lines_.push_back(nlohmann::json::parse(std::string_view(line.data(), line.size())));
    // Reports the whole line as written.
    return line.size();
  }
  Status Close() override { return Ok(); }
  std::vector<nlohmann::json> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> lines_;
};

// Kept out of line so that it has a stack frame of its own, whose name the test below looks for.
[[gnu::noinline]] void throwFaultFromHere() { throw Fault("index out of range"); }

TEST(Guards, GoLogsFaultWithThrowSiteStack) {
  auto w = std::make_shared<MemoryWriter>();
  Logger log(JsonLines(w, "node"));
  TaskGroup group;
  group.Go(log, "capture: rtp video callback", [] { throwFaultFromHere(); });
  // The report is written on the task's thread, so the lines are complete only after the join.
  group.Join();
  auto lines = w->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "ERROR");
  EXPECT_EQ(lines[0]["msg"], "capture: rtp video callback: panic recovered");
  EXPECT_EQ(lines[0]["panic"], "index out of range");
  std::string stack = lines[0]["stack"];
  // Finding the throwing function shows that the stack was taken where the Fault was built, not in
  // the catch handler, where that frame is gone.
  EXPECT_NE(stack.find("throwFaultFromHere"), std::string::npos) << stack;
  EXPECT_NE(stack.find("guard_test.cpp"), std::string::npos) << stack;
}

// One case for each way out of Guarded: a normal return, a std::exception whose text is kept, and
// a thrown int, which has no text to show.
TEST(Guards, GuardedKindsOfFailure) {
  struct Case {
    std::string_view name;
    std::function<void()> fn;
    bool ok;
    std::string panic;
  };
  const Case cases[] = {
      {"normal return", [] {}, true, ""},
      {"std exception", [] { throw std::out_of_range("bad index"); }, false, "bad index"},
      {"anything else", [] { throw 42; }, false, "unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = std::make_shared<MemoryWriter>();
    Logger log(JsonLines(w, "node"));
    EXPECT_EQ(Guarded(&log, "task", c.fn), c.ok);
    auto lines = w->Lines();
    // A normal return logs nothing; a failure logs exactly one line.
    ASSERT_EQ(lines.size(), c.ok ? 0u : 1u);
    if (!c.ok) {
      EXPECT_EQ(lines[0]["msg"], "task: panic recovered");
      EXPECT_EQ(lines[0]["panic"], c.panic);
      EXPECT_FALSE(std::string(lines[0]["stack"]).empty());
    }
  }
}

TEST(Guards, NoLoggerWritesToStderr) {
  testing::internal::CaptureStderr();
  Guarded(nullptr, "orphan", [] { throw std::runtime_error("boom"); });
  std::string text = testing::internal::GetCapturedStderr();
  // Parsing the whole capture as one value also checks that nothing else was written to standard
  // error.
  auto line = nlohmann::json::parse(text);
  EXPECT_EQ(line["msg"], "orphan: panic recovered");
  EXPECT_EQ(line["panic"], "boom");
}

TEST(Guards, LiveTasksCountsRunningTasks) {
  Logger log;
  TaskGroup group;
  int64_t before = TaskGroup::LiveTasks();
  // At least 1 even with no task running, because LiveTasks adds one for the main thread.
  EXPECT_GE(before, 1);
  Context ctx;
  group.Go(log, "waiter", [&] { ctx.Wait(); });
  // Needs no wait for the thread to start, since Go raises the count before it creates the thread.
  EXPECT_EQ(TaskGroup::LiveTasks(), before + 1);
  ctx.Cancel();
  group.Join();
  EXPECT_EQ(TaskGroup::LiveTasks(), before);
}

// Runs 1 and 2 throw and run 3 returns normally, which ends the loop: three start times, but two
// fault lines.
TEST(RunLoop, RestartsAfterFaultsOneSecondApart) {
  auto w = std::make_shared<MemoryWriter>();
  Logger log(JsonLines(w, "node"));
  FakeClock clock;
  std::vector<Clock::Steady> runs;
  std::mutex mu;
  TaskGroup group;
  Context ctx;
  SafeLoop(
      group, ctx, log, "metrics collector",
      [&](const Context&) {
        std::lock_guard lock(mu);
        // Recorded before the throw, so failed runs count too.
        runs.push_back(clock.SteadyNow());
        if (runs.size() < 3) throw std::runtime_error("collector failed");
      },
      clock);
  auto runCount = [&] {
    std::lock_guard lock(mu);
    return runs.size();
  };
  // Each pass releases one restart: with i = 1 the loop sleeps after run 1, the clock moves a
  // second, and the test yields until run 2 is recorded.
  for (size_t i = 1; i <= 2; ++i) {
    clock.WaitForSleepers(1);
    clock.Advance(1s);
    // The sleeper must have left Sleep before the next WaitForSleepers.
    while (runCount() <= i) std::this_thread::yield();
  }
  group.Join();
  // `runs` is read without the lock from here on, as the joined task can no longer write to it.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1] - runs[0], 1s);
  EXPECT_EQ(runs[2] - runs[1], 1s);
  auto lines = w->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["msg"], "metrics collector: panic recovered, restarting");
  EXPECT_EQ(lines[0]["panic"], "collector failed");
  EXPECT_TRUE(lines[0].contains("stack"));
}

TEST(RunLoop, CancelDuringWaitEndsAtOnce) {
  Logger log;
  FakeClock clock;
  // A plain int is enough: the task writes it and the test reads it only after Join.
  int runs = 0;
  Context ctx;
  TaskGroup group;
  SafeLoop(
      group, ctx, log, "loop",
      [&](const Context&) {
        ++runs;
        throw std::runtime_error("always");
      },
      clock);
  // A sleeper means that the first run has already thrown. The clock is not advanced, so only the
  // cancel can end the wait.
  clock.WaitForSleepers(1);
  ctx.Cancel();
  group.Join();
  EXPECT_EQ(runs, 1);
}

// RunLoop is called directly on the test's thread here. It checks the context before the first
// run, so an ended one gives zero runs.
TEST(RunLoop, EndedContextNeverRuns) {
  Context ctx;
  ctx.Cancel();
  int runs = 0;
  RunLoop(ctx, Logger(), "loop", [&](const Context&) { ++runs; });
  EXPECT_EQ(runs, 0);
}

TEST(RunLoop, NormalReturnIsFinal) {
  Context ctx;
  int runs = 0;
  // The context is not cancelled, so this call comes back only because a normal return ends the
  // loop.
  RunLoop(ctx, Logger(), "loop", [&](const Context&) { ++runs; });
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace nvr::log
