#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "server/platform/core/guard.h"
#include "server/platform/gossip/transport.h"

namespace nvr::gossip {

// Runs the user's callbacks one at a time in the order they were handed in,
// never on the protocol's sequence and never under its locks: on a thread of
// its own, or (the simulator) posted to the clock.
class Dispatcher {
 public:
  static constexpr size_t kMaxMessages = 4096;

  explicit Dispatcher(Clock* post_to);
  ~Dispatcher() { Stop(); }

  // A membership event: never dropped.
  void Event(std::function<void()> fn);
  // A user message: false (and dropped) when kMaxMessages are waiting.
  bool Message(std::function<void()> fn);
  // Runs what was handed in, then ends the thread and joins it. Idempotent.
  // Called from one of the callbacks, it returns at once: the thread ends when
  // that callback returns and is joined by a later Stop or the destructor.
  void Stop();

 private:
  void run();
  void push(std::function<void()> fn, bool message);

  Clock* postTo_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::function<void()>, bool>> queue_;
  size_t messages_ = 0;
  bool stop_ = false;
  std::atomic<std::thread::id> runner_;  // the callbacks' thread, once it runs
  TaskGroup tasks_;
};

}  // namespace nvr::gossip
