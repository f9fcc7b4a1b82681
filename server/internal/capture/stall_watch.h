#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "server/pkg/logger/logger.h"
#include "server/platform/core/clock.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"
#include "server/platform/core/guard.h"

namespace nvr::capture {

// How long a connection may go without a picture reaching the sinks: before
// its first picture, `first`; from then on, `between`.
struct stallBounds {
  std::chrono::nanoseconds first{0};
  std::chrono::nanoseconds between{0};
};

// Ends a connection that delivers no picture for a bound, whatever bytes it
// still delivers: arriving bytes keep a socket's read timeout from firing, and
// segments are cut by frames, so such a camera would hold its footage
// unwritten and look connected for good. One per camera session; its task
// outlives the connections it watches, one at a time.
class stallWatch {
 public:
  explicit stallWatch(Clock& clock) : clock_(clock) {}
  stallWatch(const stallWatch&) = delete;
  stallWatch& operator=(const stallWatch&) = delete;
  ~stallWatch() { Stop(); }

  void Start(const log::Logger& log);
  // Idempotent.
  void Stop();

  // Watches a connection from now until Unwatch: `stalled` runs once, on the
  // watch's task, with the reason, when no picture came within the bounds.
  void Watch(stallBounds bounds, std::function<void(Error)> stalled);
  // After it returns `stalled` is not running and will not run, and the
  // watch's task does not wait on the clock.
  void Unwatch();
  // A picture reached the sinks. Called once per frame: lock-free but for a
  // connection's first.
  void Picture();

 private:
  void loop();
  // The watched connection's deadline; nothing while none is watched.
  std::optional<Clock::Steady> deadlineLocked() const;
  void wakeLocked();

  Clock& clock_;
  Context stop_ = Context().WithCancel();
  std::mutex fireMu_;  // held while a stall is handled, so that Unwatch can wait for it
  std::mutex mu_;      // guards everything below but lastPicture_
  std::condition_variable cv_;
  struct watched {
    stallBounds bounds;
    std::function<void(Error)> stalled;
    Clock::Steady since;
  };
  std::optional<watched> watched_;
  std::optional<Context> waiting_;       // cancelled to wake the task when the watch changes
  bool onClock_ = false;                 // the task is inside the clock's Sleep
  std::atomic<int64_t> lastPicture_{0};  // steady nanoseconds; 0: none since Watch
  TaskGroup task_;
};

}  // namespace nvr::capture
