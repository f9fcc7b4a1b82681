#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "server/platform/core/context.h"
#include "server/platform/core/time.h"

namespace nvr {

// Wall time and waiting, injectable where tests would otherwise wait.
class Clock {
 public:
  using Steady = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  virtual Steady SteadyNow() const = 0;
  // Waits `d`; false when ctx ended first.
  virtual bool Sleep(const Context& ctx, std::chrono::nanoseconds d) = 0;

  // The process-wide real clock.
  static Clock& Real();
};

class RealClock final : public Clock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }
  Steady SteadyNow() const override { return std::chrono::steady_clock::now(); }
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) override { return ctx.Sleep(d); }
};

// Simulated time: Sleep returns once Advance has moved the clock past its end.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::seconds(1'700'000'000)))
      : now_(start), steady_(Steady(std::chrono::hours(1))) {}

  Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  Steady SteadyNow() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) override {
    auto wake = ctx.OnCancel([this] { std::lock_guard l(mu_); cv_.notify_all(); });
    std::unique_lock lock(mu_);
    Steady until = steady_ + d;
    asked_.push_back(d);
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return steady_ >= until || ctx.Done(); });
    --sleepers_;
    return steady_ >= until;
  }

  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<Time::duration>(d);
    steady_ += d;
    cv_.notify_all();
  }
  void Set(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
    cv_.notify_all();
  }
  // Blocks until at least `n` callers are inside Sleep (a test's sync point).
  void WaitForSleepers(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleepers_ >= n; });
  }
  // The same, giving up after `realTimeout` of real time: false when a task
  // that should sleep keeps running instead.
  bool WaitForSleepers(int n, std::chrono::nanoseconds realTimeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, realTimeout, [&] { return sleepers_ >= n; });
  }
  // Every duration asked of Sleep so far, in call order.
  std::vector<std::chrono::nanoseconds> Sleeps() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Time now_;
  Steady steady_;
  int sleepers_ = 0;
  std::vector<std::chrono::nanoseconds> asked_;
};

}  // namespace nvr
