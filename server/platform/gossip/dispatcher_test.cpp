#include "server/platform/gossip/dispatcher.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <vector>

#include "server/platform/core/guard.h"

namespace nvr::gossip {
namespace {

using namespace std::chrono_literals;

// A membership shut down by one of its own callbacks stops its dispatcher from
// the dispatcher's thread: Stop returns there, and the thread is joined by the
// owner's later Stop, which waits for that callback to end.
TEST(Dispatcher, StopFromItsOwnCallbackReturnsAndTheThreadIsJoinedLater) {
  const int64_t before = TaskGroup::LiveTasks();
  Dispatcher d(nullptr);
  std::promise<void> stopped, release;
  std::shared_future<void> released = release.get_future().share();
  d.Event([&] {
    d.Stop();
    stopped.set_value();
    released.wait();
  });
  ASSERT_EQ(stopped.get_future().wait_for(30s), std::future_status::ready);
  d.Event([] { ADD_FAILURE() << "ran after Stop"; });

  auto ownerStop = std::async(std::launch::async, [&] { d.Stop(); });
  EXPECT_EQ(ownerStop.wait_for(200ms), std::future_status::timeout)
      << "the owner's Stop returned while the callback still ran";
  release.set_value();
  ownerStop.get();
  EXPECT_EQ(TaskGroup::LiveTasks(), before);
}

// What was handed in before Stop still runs, in order; a faulting callback
// does not end the ones after it.
TEST(Dispatcher, RunsWhatWasHandedInInOrder) {
  Dispatcher d(nullptr);
  std::vector<int> ran;
  d.Event([&] { ran.push_back(1); });
  d.Event([] { throw std::runtime_error("callback fault"); });
  EXPECT_TRUE(d.Message([&] { ran.push_back(2); }));
  d.Stop();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace nvr::gossip
