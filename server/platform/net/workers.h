#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace nvr::net {

// Threads for request handlers: grows on demand up to `max` threads, reuses
// idle ones and lets them exit after `idleTimeout`. At the cap, jobs wait for a
// free thread. Threads get a fixed stack size (std::thread cannot set one).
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

  const size_t max_, stackBytes_;
  const std::chrono::milliseconds idleTimeout_;
  std::mutex mu_;
  std::condition_variable work_, exited_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0, idle_ = 0;
  bool stopping_ = false;
};

}  // namespace nvr::net
