#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace nvr::net {

// Threads for request handlers: grows on demand up to `max` threads, reuses
// idle ones and lets them exit after `idleTimeout`. At the cap, jobs wait for a
// free thread. Threads get a fixed stack size (std::thread cannot set one);
// none is detached: a thread that exits is joined by the next spawn or Stop.
// A job runs under the fault guard.
class WorkerPool {
 public:
  WorkerPool(size_t max, size_t stackBytes,
             std::chrono::milliseconds idleTimeout = std::chrono::seconds(60));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False after Stop.
  bool Submit(std::function<void()> job);
  // Runs the queued jobs, then waits for every thread to exit.
  void Stop();

 private:
  static void* threadMain(void* self);
  void run();
  bool spawn();
  void reapLocked();

  const size_t max_, stackBytes_;
  const std::chrono::milliseconds idleTimeout_;
  std::mutex mu_;
  std::condition_variable work_, exitedCv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<pthread_t> exited_;  // threads past their last use of the pool
  size_t threads_ = 0, idle_ = 0;
  bool stopping_ = false;
};

}  // namespace nvr::net
