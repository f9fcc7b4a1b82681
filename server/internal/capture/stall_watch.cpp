/*
 * One background task sleeps until the watched connection's deadline and reports a stall if that
 * deadline has really passed. Callers change the shared state and cancel the context the task
 * waits on, and the loop then works out the deadline afresh. Where both mutexes are needed,
 * fireMu_ is taken before mu_.
 */
#include "server/internal/capture/stall_watch.h"

namespace nvr::capture {

using std::chrono::nanoseconds;

void stallWatch::Start(const log::Logger& log) {
  task_.Go(log, "capture stall watch", [this] { loop(); });
}

void stallWatch::Stop() {
  // Each wait in the loop uses a context derived from stop_, so this cancel ends it; joining first
  // would block.
  stop_.Cancel();
  task_.Join();
}

void stallWatch::wakeLocked() {
  if (waiting_) waiting_->Cancel();
}

void stallWatch::Watch(stallBounds bounds, std::function<void(Error)> stalled) {
  std::lock_guard lock(mu_);
  lastPicture_.store(0, std::memory_order_relaxed);
  watched_ = watched{bounds, std::move(stalled), clock_.SteadyNow()};
  wakeLocked();
}

void stallWatch::Unwatch() {
  // Waits for a stall report in progress, so the stalled callback must not call Unwatch itself:
  // the mutex is not recursive.
  std::lock_guard fire(fireMu_);
  std::unique_lock lock(mu_);
  watched_.reset();
  wakeLocked();
  cv_.wait(lock, [&] { return !onClock_; });
}

void stallWatch::Picture() {
  int64_t before = lastPicture_.exchange(clock_.SteadyNow().time_since_epoch().count(),
                                         std::memory_order_acq_rel);
  // Later pictures only move the deadline out, so the sleeper is left alone. With a 10s bound and
  // pictures at 0s and 4s, it wakes at 10s, finds nothing due and sleeps until 14s.
  if (before != 0) return;
  // The first picture may bring the deadline nearer than the one waited for.
  std::lock_guard lock(mu_);
  wakeLocked();
}

std::optional<Clock::Steady> stallWatch::deadlineLocked() const {
  if (!watched_) return std::nullopt;
  int64_t last = lastPicture_.load(std::memory_order_acquire);
  if (last == 0) return watched_->since + watched_->bounds.first;
  return Clock::Steady(nanoseconds(last)) + watched_->bounds.between;
}

void stallWatch::loop() {
  while (!stop_.Done()) {
    Context wake = stop_.WithCancel();
    std::optional<Clock::Steady> deadline;
    {
      std::lock_guard lock(mu_);
      // Published under the same lock that reads the deadline, so any later change cancels this
      // very wait and is not missed.
      waiting_ = wake;
      deadline = deadlineLocked();
      onClock_ = deadline.has_value();
    }
    if (deadline) {
      nanoseconds left = *deadline - clock_.SteadyNow();
      if (left.count() > 0) clock_.Sleep(wake, left);
    } else {
      wake.Wait();
    }
    {
      std::lock_guard lock(mu_);
      waiting_.reset();
      onClock_ = false;
    }
    cv_.notify_all();
    if (stop_.Done()) return;

    std::lock_guard fire(fireMu_);
    std::function<void(Error)> stalled;
    nanoseconds bound{};
    {
      std::lock_guard lock(mu_);
      std::optional<Clock::Steady> now = deadlineLocked();
      // Wakes caused by a changed watch or a first picture end here and go round again.
      if (!now || *now > clock_.SteadyNow()) continue;
      bound = lastPicture_.load(std::memory_order_acquire) == 0 ? watched_->bounds.first
                                                                : watched_->bounds.between;
      // Taken out and cleared before the call, so it runs once per Watch and without mu_ held.
      stalled = std::move(watched_->stalled);
      watched_.reset();
    }
    // The cast cuts off fractions: a bound of 1500ms reads as 1s.
    stalled(Errorf("no complete frame in {}s",
                   std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
  }
}

}  // namespace nvr::capture
