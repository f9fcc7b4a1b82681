/*
 * Checks that the guards stop exceptions, report them with the right text and stack, and restart
 * loops at the right pace. Functions that throw are run directly or as tasks of a TaskGroup, and
 * their reports are collected in a MemoryFaultLog. Tests with tasks join the group before they
 * read the reports, so nothing is still being written. The default fault log is shared by the
 * whole process, so tests that replace it set it back to null. The restart tests use a FakeClock
 * in place of real seconds.
 */
#include "server/platform/core/guard.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace nvr {
namespace {

using namespace std::chrono_literals;

// The strings are owned because the view passed to ReportFault points into a temporary that
// ReportPanic builds.
struct Reported {
  std::string msg, panic, stack;
};

// Copies share one list, as copies of a logger share its handler.
class MemoryFaultLog final : public FaultLog {
 public:
  void ReportFault(std::string_view msg, const FaultInfo& fault) const override {
    std::lock_guard lock(shared_->mu);
    shared_->reports.push_back({std::string(msg), fault.panic, fault.stack});
  }
  // Returns a copy made under the lock, so a test can examine it while tasks go on reporting.
  std::vector<Reported> Reports() const {
    std::lock_guard lock(shared_->mu);
    return shared_->reports;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::vector<Reported> reports;
  };
  // Go and SafeLoop keep their own copies of the log. The shared pointer lets the test's object
  // see what those copies record, and lets the const ReportFault append.
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Inlining would remove this function's own frame, and the tests look for its name in the stack.
[[gnu::noinline]] void throwFaultFromHere() { throw Fault("index out of range"); }

// The throw site's function is named from the symbol table, so this holds
// without debug information too; the catch site's stack would not hold it.
TEST(Guards, GoLogsFaultWithThrowSiteStack) {
  MemoryFaultLog log;
  TaskGroup group;
  group.Go(log, "capture: rtp video callback", [] { throwFaultFromHere(); });
  group.Join();
  auto reports = log.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].msg, "capture: rtp video callback: panic recovered");
  EXPECT_EQ(reports[0].panic, "index out of range");
  EXPECT_NE(reports[0].stack.find("throwFaultFromHere"), std::string::npos) << reports[0].stack;
}

TEST(Guards, GuardedKindsOfFailure) {
  struct Case {
    std::string_view name;
    std::function<void()> fn;
    bool ok;
    std::string panic;
  };
  // The last case throws an int, which has no message to take, so CurrentFault keeps its preset
  // "unknown exception".
  const Case cases[] = {
      {"normal return", [] {}, true, ""},
      {"std exception", [] { throw std::out_of_range("bad index"); }, false, "bad index"},
      {"anything else", [] { throw 42; }, false, "unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFaultLog log;
    EXPECT_EQ(Guarded(&log, "task", c.fn), c.ok);
    auto reports = log.Reports();
    ASSERT_EQ(reports.size(), c.ok ? 0u : 1u);
    if (!c.ok) {
      EXPECT_EQ(reports[0].msg, "task: panic recovered");
      EXPECT_EQ(reports[0].panic, c.panic);
      // Only a Fault carries its throw site. For these exceptions the stack is taken where they
      // are caught, so no function name is expected in it.
      EXPECT_FALSE(reports[0].stack.empty());
    }
  }
}

TEST(Guards, NoLoggerWritesToStderr) {
  testing::internal::CaptureStderr();
  Guarded(nullptr, "orphan", [] { throw std::runtime_error("boom"); });
  std::string text = testing::internal::GetCapturedStderr();
  // Only the first line is compared, since the stack follows on the lines after it.
  EXPECT_EQ(text.substr(0, text.find('\n')), "orphan: panic recovered: boom");
}

TEST(Guards, DefaultFaultLogTakesTasksWithoutLogger) {
  MemoryFaultLog log;
  SetDefaultFaultLog(&log);
  TaskGroup group;
  group.Go(nullptr, "hls client", [] { throw std::runtime_error("boom"); });
  group.Join();
  // The default log is held as a bare pointer, so it must be reset before the local log is
  // destroyed.
  SetDefaultFaultLog(nullptr);
  auto reports = log.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].msg, "hls client: panic recovered");
  EXPECT_EQ(reports[0].panic, "boom");
}

// A deadline callback that throws is reported; the timer goes on a second
// later and still ends the contexts whose deadlines have passed.
TEST(Guards, DeadlineTimerGoesOnAfterAThrowingCallback) {
  MemoryFaultLog log;
  SetDefaultFaultLog(&log);
  Context broken = Context().WithTimeout(1ms);
  auto reg = broken.OnCancel([] { throw std::runtime_error("callback broke"); });
  broken.Wait();
  Context later = Context().WithTimeout(2ms);
  later.Wait();
  SetDefaultFaultLog(nullptr);
  EXPECT_TRUE(Is(*later.Err(), ErrDeadlineExceeded));
  auto reports = log.Reports();
  ASSERT_EQ(reports.size(), 1u);
  // The "restarting" suffix comes from detail::RunLoop, not from Guarded, so this also shows that
  // the timer runs inside such a loop.
  EXPECT_EQ(reports[0].msg, "context deadlines: panic recovered, restarting");
  EXPECT_EQ(reports[0].panic, "callback broke");
}

TEST(Guards, CatchFaultDescribesWithoutReporting) {
  EXPECT_FALSE(CatchFault([] {}));
  auto fault = CatchFault([] { throwFaultFromHere(); });
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->panic, "index out of range");
  EXPECT_NE(fault->stack.find("throwFaultFromHere"), std::string::npos) << fault->stack;
}

TEST(Guards, LiveTasksCountsRunningTasks) {
  MemoryFaultLog log;
  TaskGroup group;
  // Tasks from elsewhere in the process may be running already, so the test compares against this
  // count and not against a fixed number.
  int64_t before = TaskGroup::LiveTasks();
  EXPECT_GE(before, 1);
  Context ctx;
  group.Go(log, "waiter", [&] { ctx.Wait(); });
  // start raises the count before it creates the thread, so the new task is counted as soon as Go
  // returns, even if it has not run yet.
  EXPECT_EQ(TaskGroup::LiveTasks(), before + 1);
  ctx.Cancel();
  group.Join();
  EXPECT_EQ(TaskGroup::LiveTasks(), before);
}

// What a thread is, by its name where the system shows one.
TEST(Guards, ATaskThreadBearsItsName) {
  TaskGroup group;
  // The first name has 17 characters and is cut to "webrtc keep-ali"; the second has 11 and stays
  // whole.
  for (std::string name : {"webrtc keep-alive", "net: worker"}) {
    std::string seen;
    group.Go(nullptr, name, [&] {
      // Room for the 15 bytes of a thread name and the terminating zero.
      char buf[16] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen = buf;
    });
    // The task writes to seen by reference, so it must end before seen is read or goes out of
    // scope.
    group.Join();
    EXPECT_EQ(seen, name.substr(0, 15));
  }
}

TEST(RunLoop, RestartsAfterFaultsOneSecondApart) {
  MemoryFaultLog log;
  FakeClock clock;
  std::vector<Clock::Steady> runs;
  std::mutex mu;
  TaskGroup group;
  Context ctx;
  SafeLoop(
      group, ctx, log, "metrics collector",
      [&](const Context&) {
        std::lock_guard lock(mu);
        runs.push_back(clock.SteadyNow());
        // The size already includes this run: runs 1 and 2 throw, and run 3 returns normally,
        // which ends the loop and lets Join return.
        if (runs.size() < 3) throw std::runtime_error("collector failed");
      },
      clock);
  auto runCount = [&] {
    std::lock_guard lock(mu);
    return runs.size();
  };
  for (size_t i = 1; i <= 2; ++i) {
    // The loop must be asleep before time moves, so that the whole second falls within its wait.
    clock.WaitForSleepers(1);
    clock.Advance(1s);
    // The sleeper must have left Sleep before the next WaitForSleepers.
    while (runCount() <= i) std::this_thread::yield();
  }
  group.Join();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1] - runs[0], 1s);
  EXPECT_EQ(runs[2] - runs[1], 1s);
  auto reports = log.Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].msg, "metrics collector: panic recovered, restarting");
  EXPECT_EQ(reports[0].panic, "collector failed");
  EXPECT_FALSE(reports[0].stack.empty());
}

TEST(RunLoop, CancelDuringWaitEndsAtOnce) {
  MemoryFaultLog log;
  FakeClock clock;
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
  // Once the loop sleeps, its first run has failed. The clock is never advanced, so it is the
  // cancel that ends the wait, and Join would hang if Sleep ignored it.
  clock.WaitForSleepers(1);
  ctx.Cancel();
  group.Join();
  EXPECT_EQ(runs, 1);
}

TEST(RunLoop, EndedContextNeverRuns) {
  Context ctx;
  ctx.Cancel();
  int runs = 0;
  // This RunLoop works on the calling thread, so the temporary log outlives the call and no group
  // is needed. The context is checked before the first run, hence zero runs.
  RunLoop(ctx, MemoryFaultLog(), "loop", [&](const Context&) { ++runs; });
  EXPECT_EQ(runs, 0);
}

TEST(RunLoop, NormalReturnIsFinal) {
  Context ctx;
  int runs = 0;
  RunLoop(ctx, MemoryFaultLog(), "loop", [&](const Context&) { ++runs; });
  // The context is still live here, so it is the normal return that stopped the loop.
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace nvr
