#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "server/platform/core/guard.h"

namespace nvr::net {

// Threads for request handlers: grows on demand up to `max` threads, reuses
// idle ones and lets them exit after `idleTimeout`. At the cap, jobs wait for a
// free thread. The threads are tasks of a group with a fixed stack size; one
// that exits is joined by the next spawn or Stop. A job runs under the fault
// guard.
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
  void run();
  bool spawn();  // under mu_

  const size_t max_;
  const std::chrono::milliseconds idleTimeout_;
  std::mutex mu_;
  std::condition_variable work_, exitedCv_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0, idle_ = 0;  // threads that have not yet left run()
  bool stopping_ = false;
  TaskGroup group_;  // last: its destructor joins before the state above goes
};

// The jobs of one owner (a connection), run on a pool one at a time and in
// the order they were pushed. Any thread.
class SerialJobs {
 public:
  explicit SerialJobs(WorkerPool& pool);
  ~SerialJobs();  // the jobs still waiting are dropped; a running one finishes
  SerialJobs(const SerialJobs&) = delete;
  SerialJobs& operator=(const SerialJobs&) = delete;

  // False once closed, or when the pool has stopped.
  bool Push(std::function<void()> job);
  // The jobs waiting behind the running one.
  size_t Waiting() const;
  // Drops the waiting jobs and refuses new ones; `last` runs after the running
  // job. Only the first call counts.
  void Close(std::function<void()> last);

 private:
  struct State;
  static void runAll(const std::shared_ptr<State>& st);
  // Under the state's lock: submits the run when none is on the pool; gives
  // back the jobs that can no longer run, for the caller to release unlocked
  // (a job may hold the owner of this queue).
  static std::deque<std::function<void()>> kickLocked(const std::shared_ptr<State>& st);

  // Shared with the run on the pool, which may outlive the owner: a job's end
  // may release the object that holds this.
  std::shared_ptr<State> st_;
};

}  // namespace nvr::net
