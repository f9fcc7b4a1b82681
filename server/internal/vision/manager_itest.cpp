#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/vision/fake_analyzer_testing.h"
#include "server/internal/vision/manager.h"
#include "server/internal/vision/vision_testing.h"
#include "test/support/log_capture.h"
#include "test/support/loopback.h"

namespace nvr::vision {
namespace {

namespace v1 = ::vision::v1;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeAnalyzer;
using testing::Kinds;
using testsupport::LogCapture;
using testsupport::LoggerTo;
using Strings = std::vector<std::string>;

JobSpec job(std::string id) { return JobSpec{.ID = std::move(id), .IntervalSec = 5}; }

// The manager's loop on a task of its own, ended with the fixture.
struct Running {
  Manager& mgr;
  Context ctx = Context().WithCancel();
  std::thread loop;
  explicit Running(Manager& m) : mgr(m), loop([this] { mgr.Run(ctx); }) {}
  ~Running() { stop(); }
  void stop() {
    ctx.Cancel();
    if (loop.joinable()) loop.join();
  }
};

TEST(VisionManager, EverySessionStartsWithTheRegistryAndThenCarriesChanges) {
  FakeAnalyzer analyzer;
  std::shared_ptr<LogCapture> logs = std::make_shared<LogCapture>();
  FakeClock clock;
  std::mutex mu;
  std::vector<std::string> results;
  Manager mgr(
      analyzer.Addr(), LoggerTo(logs),
      [&](const v1::Result& r) {
        std::lock_guard lock(mu);
        results.push_back(r.job_id());
      },
      clock);

  // Queued before any session: discarded, the resync carries the state.
  mgr.Upsert(job("cam-a"));
  mgr.Upsert(job("cam-b"));
  mgr.Delete("cam-b");
  mgr.Upsert(job("cam-a"));
  Running run(mgr);
  ASSERT_TRUE(
      Eventually([&] { return analyzer.Sessions().size() == 1 && analyzer.OpenSessions() == 1; }));
  ASSERT_TRUE(Eventually([&] { return !analyzer.Sessions()[0].empty(); }));
  mgr.Upsert(job("cam-c"));
  mgr.Trigger("cam-c");
  mgr.Delete("cam-a");
  ASSERT_TRUE(Eventually([&] { return analyzer.Sessions()[0].size() == 4; }));
  EXPECT_EQ(Kinds(analyzer.Sessions()[0]),
            (Strings{"upsert cam-a", "upsert cam-c", "trigger cam-c", "delete cam-a"}));

  v1::AnalyzerMessage m;
  m.mutable_ack()->set_job_id("cam-c");
  m.mutable_ack()->set_ok(true);
  analyzer.Send(m);
  m.mutable_ack()->set_ok(false);
  m.mutable_ack()->set_error("cannot open rtsp://nvr:pw123@relay:8555/cameras/x");
  analyzer.Send(m);
  m.mutable_status()->set_job_id("cam-c");
  m.mutable_status()->set_dropped(3);
  m.mutable_status()->set_detail("ignored");
  analyzer.Send(m);
  analyzer.Send(v1::AnalyzerMessage());  // no case: ignored
  m.mutable_result()->set_job_id("cam-c");
  analyzer.Send(m);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return results.size() == 1;
  }));
  EXPECT_EQ(results[0], "cam-c");
  auto acks = logs->WithMsg("job ack failed");
  ASSERT_EQ(acks.size(), 1u);  // the ok ack logs nothing
  EXPECT_EQ(acks[0]["job"], "cam-c");
  EXPECT_EQ(acks[0]["err"], "cannot open rtsp://relay:8555/cameras/x");
  auto status = logs->WithMsg("job status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["dropped"], 3);

  // Dropped by the analyzer: the next session, after the first backoff,
  // starts with exactly the current jobs.
  analyzer.DropSessions();
  ASSERT_TRUE(clock.WaitForSleepers(1, 30s));
  mgr.Upsert(job("cam-d"));  // queued while no session is open
  clock.Advance(1s);
  ASSERT_TRUE(Eventually(
      [&] { return analyzer.Sessions().size() == 2 && analyzer.Sessions()[1].size() == 2; }));
  EXPECT_EQ(Kinds(analyzer.Sessions()[1]), (Strings{"upsert cam-c", "upsert cam-d"}));
  auto ended = logs->WithMsg("vision session ended, reconnecting");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["backoff"], int64_t(1'000'000'000));
  for (const auto& s : analyzer.Sessions()) {
    for (const auto& k : Kinds(s)) EXPECT_NE(k, "heartbeat");
  }
}

TEST(VisionManager, AFullQueueDropsTheMessageButNotTheJob) {
  FakeAnalyzer analyzer;
  std::shared_ptr<LogCapture> logs = std::make_shared<LogCapture>();
  Manager mgr(analyzer.Addr(), LoggerTo(logs), nullptr);
  for (int i = 0; i < int(kSendQueueCapacity) + 2; ++i) mgr.Upsert(job("cam-" + std::to_string(i)));
  EXPECT_EQ(logs->WithMsg("vision send queue full, dropping message").size(), 2u);
  Running run(mgr);
  ASSERT_TRUE(Eventually([&] {
    return !analyzer.Sessions().empty() && analyzer.Sessions()[0].size() == kSendQueueCapacity + 2;
  }));
  run.stop();
  // Only the resync: the discarded queue was not sent as well.
  EXPECT_EQ(analyzer.Sessions()[0].size(), kSendQueueCapacity + 2);
}

TEST(VisionManager, BackoffDoublesToThirtyTwoSecondsAndIsNeverReset) {
  std::shared_ptr<LogCapture> logs = std::make_shared<LogCapture>();
  FakeClock clock;
  Manager mgr("127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()), LoggerTo(logs),
              nullptr, clock);
  Running run(mgr);
  for (size_t i = 0; i < 8; ++i) {
    // A sleep is recorded as it starts, so the loop waits in it now.
    ASSERT_TRUE(Eventually([&] { return clock.Sleeps().size() == i + 1; }, 60s)) << i;
    clock.Advance(clock.Sleeps()[i]);
  }
  run.stop();
  std::vector<std::chrono::nanoseconds> want = {1s, 2s, 4s, 8s, 16s, 32s, 32s, 32s};
  std::vector<std::chrono::nanoseconds> got = clock.Sleeps();
  got.resize(want.size());
  EXPECT_EQ(got, want);
  auto warned = logs->WithMsg("vision session ended, reconnecting");
  ASSERT_GE(warned.size(), 8u);
  EXPECT_EQ(warned[6]["backoff"], int64_t(32'000'000'000));
  EXPECT_FALSE(warned[0]["err"].get<std::string>().empty());
}

TEST(VisionManager, EndingTheContextEndsAnOpenSessionQuietly) {
  FakeAnalyzer analyzer;
  std::shared_ptr<LogCapture> logs = std::make_shared<LogCapture>();
  Manager mgr(analyzer.Addr(), LoggerTo(logs), nullptr);
  mgr.Upsert(job("cam-a"));
  Running run(mgr);
  ASSERT_TRUE(Eventually([&] { return analyzer.OpenSessions() == 1; }));
  run.stop();  // returns: the blocked read was cancelled
  EXPECT_TRUE(logs->WithMsg("vision session ended, reconnecting").empty());
  EXPECT_TRUE(Eventually([&] { return analyzer.OpenSessions() == 0; }));
}

TEST(VisionManager, PrimitivesAreAskedOnceAndFailuresAreNotKept) {
  FakeAnalyzer analyzer;
  Manager mgr(analyzer.Addr(), log::Logger(), nullptr);
  analyzer.primitivesStatus = grpc::Status(grpc::StatusCode::UNAVAILABLE, "warming up");
  auto failed = mgr.ListPrimitives(Context());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("warming up"), std::string::npos);

  analyzer.primitivesStatus = grpc::Status::OK;
  v1::Primitive fire;
  fire.set_key("fire");
  fire.set_label("Огонь");
  fire.set_default_severity(8);
  fire.set_supports_absence(false);
  v1::Primitive guard;
  guard.set_key("guard");
  guard.set_supports_absence(true);
  guard.set_absence_hint("nobody at the post");
  analyzer.primitives = {fire, guard};
  for (int i = 0; i < 2; ++i) {
    auto got = mgr.ListPrimitives(Context());
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].Label, "Огонь");
    EXPECT_EQ((*got)[0].DefaultSeverity, 8);
    EXPECT_EQ((*got)[1].AbsenceHint, "nobody at the post");
    EXPECT_TRUE((*got)[1].SupportsAbsence);
  }
  EXPECT_EQ(analyzer.PrimitiveCalls(), 2);  // the failure, then one answer

  FakeAnalyzer empty;  // an empty answer is kept too
  Manager other(empty.Addr(), log::Logger(), nullptr);
  ASSERT_TRUE(other.ListPrimitives(Context()));
  ASSERT_TRUE(other.ListPrimitives(Context()));
  EXPECT_EQ(empty.PrimitiveCalls(), 1);

  // The caller's cancellation ends the call.
  Context cancelled = Context().WithCancel();
  cancelled.Cancel();
  Manager third(empty.Addr(), log::Logger(), nullptr);
  EXPECT_FALSE(third.ListPrimitives(cancelled));
}

// A hung analyzer costs the callers one call under its deadline: those that
// come while it is in flight wait for its answer instead of calling again.
TEST(VisionManager, AHungAnalyzerHoldsPrimitivesForOneCallUnderItsDeadline) {
  FakeAnalyzer analyzer;
  analyzer.primitivesHang = true;
  Manager mgr(analyzer.Addr(), log::Logger(), nullptr);
  std::vector<std::future<Result<std::vector<models::VisionPrimitive>>>> calls;
  auto call = [&] {
    calls.push_back(std::async(std::launch::async, [&] { return mgr.ListPrimitives(Context()); }));
  };
  call();
  ASSERT_TRUE(Eventually([&] { return analyzer.PrimitiveCalls() == 1; }));
  for (int i = 0; i < 7; ++i) call();
  for (auto& c : calls) {
    // Far past the deadline: a call without one hangs here until the analyzer ends.
    ASSERT_EQ(c.wait_for(60s), std::future_status::ready);
    auto got = c.get();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find("code = 4"), std::string::npos) << got.error();
  }
  EXPECT_EQ(analyzer.PrimitiveCalls(), 1);
}

// What the analyzer can repeat at will (status, failed acks) writes one line a
// window per message; the next line counts those left out.
TEST(VisionManager, StatusAndAckFloodsWriteOneLineAWindow) {
  FakeAnalyzer analyzer;
  auto logs = std::make_shared<LogCapture>();
  FakeClock clock;
  std::atomic<int> results = 0;
  Manager mgr(analyzer.Addr(), LoggerTo(logs), [&](const v1::Result&) { ++results; }, clock);
  Running run(mgr);
  ASSERT_TRUE(Eventually([&] { return analyzer.OpenSessions() == 1; }));
  auto flood = [&](int n) {
    v1::AnalyzerMessage status, ack, result;
    // Texts of the analyzer's choosing go into the lines clipped.
    status.mutable_status()->set_job_id("cam-a" + std::string(1 << 16, 'a'));
    ack.mutable_ack()->set_job_id("cam-a");
    ack.mutable_ack()->set_error("no stream " + std::string(1 << 16, 'e'));
    result.mutable_result()->set_job_id("cam-a");
    for (int i = 0; i < n; ++i) {
      analyzer.Send(status);
      analyzer.Send(ack);
    }
    int want = results + 1;
    analyzer.Send(result);  // read after the flood: it marks its end
    ASSERT_TRUE(Eventually([&] { return results == want; }));
  };
  // Each message has `count` lines, the last saying `suppressed`.
  auto expectLines = [&](size_t count, int suppressed) {
    for (std::string_view msg : {"job status", "job ack failed"}) {
      SCOPED_TRACE(msg);
      auto lines = logs->WithMsg(msg);
      ASSERT_EQ(lines.size(), count);
      EXPECT_EQ(lines.back()["suppressed"], suppressed);
      EXPECT_LE(lines.back().dump().size(), 2 * kMaxPeerText + 200);
    }
  };
  flood(100);
  expectLines(1, 0);
  clock.Advance(kLogWindow);
  flood(1);
  expectLines(2, 99);
}

}  // namespace
}  // namespace nvr::vision
