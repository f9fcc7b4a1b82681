/*
 * Runs jobs on a bounded set of threads and, on top of that, gives each owner a strict
 * one-at-a-time order. Submitting queues a job and wakes or starts a thread; a thread drains the
 * queue, sleeps, and leaves after an idle timeout or a stop. A serial queue keeps at most one run
 * on the pool, which works through the owner's jobs in turn. Jobs execute outside the locks,
 * because they may push more work or release the queue's owner.
 */
#include "server/platform/net/workers.h"

#include "server/platform/core/guard.h"

namespace nvr::net {

WorkerPool::WorkerPool(size_t max, size_t stackBytes, std::chrono::milliseconds idleTimeout)
    : max_(max == 0 ? 1 : max), idleTimeout_(idleTimeout), group_(stackBytes) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  jobs_.push_back(std::move(job));
  // A notified thread counts as idle until it wakes, so idle threads are compared with the whole
  // queue: one idle thread and two queued jobs start another thread.
  if (idle_ >= jobs_.size()) {
    work_.notify_one();
  } else if (threads_ < max_ && !spawn()) {
    // Out of threads: the job waits for a running one; fine unless none exists.
    if (threads_ == 0) {
      jobs_.pop_back();
      return false;
    }
  }
  return true;
}

bool WorkerPool::spawn() {
  try {
    group_.Go(nullptr, "net: worker", [this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  ++threads_;
  return true;
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      Guarded(nullptr, "net: worker", job);
      job = nullptr;  // release what the job holds before sleeping
      lock.lock();
      continue;
    }
    // Tested only once the queue is empty, so a stop still lets the queued jobs run.
    if (stopping_) break;
    ++idle_;
    bool woke = work_.wait_for(lock, idleTimeout_, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woke) break;
  }
  --threads_;
  exitedCv_.notify_all();
}

void WorkerPool::Stop() {
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_.notify_all();
    exitedCv_.wait(lock, [&] { return threads_ == 0; });
  }
  // The last threads may still be unwinding after threads_ reached zero; this waits for their real
  // end.
  group_.Join();
}

struct SerialJobs::State {
  explicit State(WorkerPool& p) : pool(p) {}
  WorkerPool& pool;
  mutable std::mutex mu;
  std::deque<std::function<void()>> jobs;
  bool running = false, closed = false;
};

SerialJobs::SerialJobs(WorkerPool& pool) : st_(std::make_shared<State>(pool)) {}

SerialJobs::~SerialJobs() {
  std::deque<std::function<void()>> dropped;  // released outside the lock
  std::lock_guard lock(st_->mu);
  st_->closed = true;
  dropped.swap(st_->jobs);
}

bool SerialJobs::Push(std::function<void()> job) {
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(st_->mu);
  if (st_->closed) return false;
  st_->jobs.push_back(std::move(job));
  dropped = kickLocked(st_);
  // If the pool refused the run, the job just pushed is among those handed back.
  return dropped.empty();
}

size_t SerialJobs::Waiting() const {
  std::lock_guard lock(st_->mu);
  return st_->jobs.size();
}

void SerialJobs::Close(std::function<void()> last) {
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(st_->mu);
  if (st_->closed) return;
  st_->closed = true;
  dropped.swap(st_->jobs);
  st_->jobs.push_back(std::move(last));
  if (auto more = kickLocked(st_); !more.empty()) dropped.push_back(std::move(more.front()));
}

std::deque<std::function<void()>> SerialJobs::kickLocked(const std::shared_ptr<State>& st) {
  std::deque<std::function<void()>> dropped;
  if (st->running) return dropped;
  // The run cannot pass runAll's lock before running is set, because the caller holds mu.
  st->running = st->pool.Submit([st] { runAll(st); });
  // The pool has stopped: nothing will run them.
  if (!st->running) dropped.swap(st->jobs);
  return dropped;
}

void SerialJobs::runAll(const std::shared_ptr<State>& st) {
  std::unique_lock lock(st->mu);
  while (!st->jobs.empty()) {
    std::function<void()> job = std::move(st->jobs.front());
    st->jobs.pop_front();
    lock.unlock();
    Guarded(nullptr, "net: serial job", job);
    job = nullptr;  // what it holds goes before the next one runs
    lock.lock();
  }
  // Cleared under the lock that saw the queue empty, so a concurrent push is either picked up by
  // the loop or submits a new run.
  st->running = false;
}

}  // namespace nvr::net
