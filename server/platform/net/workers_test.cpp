#include "server/platform/net/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nvr::net {
namespace {

// Jobs pushed from several threads run one at a time, each thread's in the
// order it pushed them.
TEST(SerialJobs, RunOneAtATimeInOrder) {
  WorkerPool pool(8, 2 << 20);
  SerialJobs jobs(pool);
  std::mutex mu;
  std::vector<int> seen[2];
  std::atomic<int> running{0}, overlaps{0};
  std::promise<void> done;
  auto pushAll = [&](int who) {
    for (int i = 0; i < 500; ++i) {
      ASSERT_TRUE(jobs.Push([&, who, i] {
        if (running.fetch_add(1) != 0) ++overlaps;
        {
          std::lock_guard lock(mu);
          seen[who].push_back(i);
        }
        running.fetch_sub(1);
      }));
    }
  };
  std::thread other(pushAll, 1);
  pushAll(0);
  other.join();
  ASSERT_TRUE(jobs.Push([&] { done.set_value(); }));
  done.get_future().wait();
  EXPECT_EQ(overlaps.load(), 0);
  for (auto& s : seen) {
    ASSERT_EQ(s.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(s[i], i);
  }
}

// Close drops what waits, lets the running job finish, runs its own job last
// and refuses later ones.
TEST(SerialJobs, CloseDropsTheWaitingJobsAndRunsItsOwnLast) {
  WorkerPool pool(2, 2 << 20);
  SerialJobs jobs(pool);
  std::promise<void> started, release, closed;
  std::vector<std::string> ran;
  ASSERT_TRUE(jobs.Push([&] {
    started.set_value();
    release.get_future().wait();
    ran.push_back("running");
  }));
  started.get_future().wait();
  ASSERT_TRUE(jobs.Push([&] { ran.push_back("waiting"); }));
  EXPECT_EQ(jobs.Waiting(), 1u);
  jobs.Close([&] {
    ran.push_back("last");
    closed.set_value();
  });
  EXPECT_FALSE(jobs.Push([&] { ran.push_back("late"); }));
  release.set_value();
  closed.get_future().wait();
  EXPECT_EQ(ran, (std::vector<std::string>{"running", "last"}));
}

}  // namespace
}  // namespace nvr::net
