#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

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
  // Runs what was handed in, then ends the thread. Idempotent.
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
  std::thread thread_;
};

}  // namespace nvr::gossip
