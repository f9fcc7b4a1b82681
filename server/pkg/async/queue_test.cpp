/*
 * Drives a Queue of strings with a real worker thread, a captured log and a fake clock. The
 * handler records what it handles, and the tests poll that record, since the worker runs on its
 * own time. The restart delay passes only when a test advances the clock.
 */
#include "server/pkg/async/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "test/support/log_capture.h"

namespace nvr::async {
namespace {

using namespace std::chrono_literals;

// Declared before the queue in each test, so it is destroyed after it: the handler and the queue
// hold references into it until ~Queue has joined the worker.
struct Fixture {
  std::shared_ptr<testsupport::LogCapture> lines = std::make_shared<testsupport::LogCapture>();
  log::Logger log{log::JsonLines(lines, "test")};
  FakeClock clock;
  std::mutex mu;
  std::vector<std::string> handled;

  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return handled;
  }
  std::vector<nlohmann::json> records(std::string_view msg) const {
    std::vector<nlohmann::json> out;
    for (const std::string& l : lines->Lines()) {
      auto j = nlohmann::json::parse(l);
      if (j.value("msg", "") == msg) out.push_back(j);
    }
    return out;
  }
  // Polls without asserting speed.
  template <class Pred>
  bool waitFor(Pred p) {
    // 2000 sleeps of 5 ms allow at least 10 seconds before giving up; the last check decides the
    // result.
    for (int i = 0; i < 2000 && !p(); ++i) std::this_thread::sleep_for(5ms);
    return p();
  }
};

std::unique_ptr<Queue<std::string>> makeQueue(Fixture& f, size_t size) {
  return std::make_unique<Queue<std::string>>(
      "test worker", size,
      [&f](const Context&, std::string& item) {
        // Thrown before the item is recorded, so a faulted item is missing from `handled`.
        if (item == "boom") throw std::runtime_error("handler failed");
        std::lock_guard lock(f.mu);
        f.handled.push_back(item);
      },
      [](const std::string& item) {
        return std::vector<log::Attr>{{"item", item}};
      },
      f.log, f.clock);
}

TEST(Queue, HandlesInArrivalOrderAndDropsWhatDoesNotFit) {
  Fixture f;
  auto q = makeQueue(f, 3);
  // The worker is not running yet, so "a", "b" and "c" fill the three places and "d" and "e" are
  // dropped.
  for (std::string item : {"a", "b", "c", "d", "e"}) q->Enqueue(item);
  q->Start(Context::Background());
  ASSERT_TRUE(f.waitFor([&] { return f.seen().size() == 3; }));
  // The first three items have been taken out by now, so this one finds room.
  q->Enqueue("f");
  ASSERT_TRUE(f.waitFor([&] { return f.seen().size() == 4; }));
  EXPECT_EQ(f.seen(), (std::vector<std::string>{"a", "b", "c", "f"}));

  auto drops = f.records("test worker: queue full, dropping");
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_EQ(drops[0]["level"], "WARN");
  EXPECT_EQ(drops[0]["item"], "d");
  EXPECT_EQ(drops[1]["item"], "e");
}

TEST(Queue, WorkerRestartsAfterAFaultAndLosesOnlyTheItemInHand) {
  Fixture f;
  auto q = makeQueue(f, 8);
  q->Start(Context::Background());
  q->Enqueue("a");
  q->Enqueue("boom");
  q->Enqueue("b");
  // The guard waits its second on the clock before the next run.
  ASSERT_TRUE(f.clock.WaitForSleepers(1, 30s));
  // The worker is waiting out its restart delay, so "b" is still queued.
  EXPECT_EQ(f.seen(), std::vector<std::string>{"a"});
  // Lets the second run start. It receives "b", because "boom" had already left the channel when
  // its handler threw.
  f.clock.Advance(1s);
  ASSERT_TRUE(f.waitFor([&] { return f.seen().size() == 2; }));
  EXPECT_EQ(f.seen(), (std::vector<std::string>{"a", "b"}));
  auto faults = f.records("test worker: panic recovered, restarting");
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].value("panic", "").find("handler failed"), std::string::npos);
}

TEST(Queue, DestroyingAStartedQueueEndsItsWorker) {
  Fixture f;
  // The count covers the whole process, so it is compared with its earlier value and not with a
  // fixed number.
  const int64_t before = TaskGroup::LiveTasks();
  {
    auto q = makeQueue(f, 1);
    q->Start(Context::Background());
    q->Enqueue("a");
    ASSERT_TRUE(f.waitFor([&] { return f.seen().size() == 1; }));
  }
  // Holds without polling because ~Queue joins the worker, which lowers the count before its
  // thread ends.
  EXPECT_EQ(TaskGroup::LiveTasks(), before);
}

}  // namespace
}  // namespace nvr::async
