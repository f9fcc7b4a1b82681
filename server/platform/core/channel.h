#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>

#include "server/platform/core/context.h"

namespace nvr {

enum class ChanStatus { Ok, Full, Closed, Cancelled, Timeout };

// A bounded multi-producer multi-consumer queue. TrySend never blocks (fan-out,
// triggers); Send and Recv wait, ended by the context. After Close the items
// already queued can still be received, then Recv reports Closed.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Ok, Full or Closed.
  ChanStatus TrySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_) return ChanStatus::Closed;
    if (items_.size() >= capacity_) return ChanStatus::Full;
    items_.push_back(std::move(v));
    notEmpty_.notify_one();
    return ChanStatus::Ok;
  }

  // Ok, Closed or Cancelled.
  ChanStatus Send(const Context& ctx, T v) {
    auto wake = ctx.OnCancel([this] { std::lock_guard l(mu_); notFull_.notify_all(); });
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
    if (closed_) return ChanStatus::Closed;
    if (items_.size() >= capacity_) return ChanStatus::Cancelled;
    items_.push_back(std::move(v));
    notEmpty_.notify_one();
    return ChanStatus::Ok;
  }

  // A value, or Closed (closed and drained) or Cancelled.
  std::expected<T, ChanStatus> Recv(const Context& ctx) { return recv(ctx, nullptr); }

  // As Recv, or Timeout when nothing arrived within `timeout`.
  std::expected<T, ChanStatus> RecvFor(const Context& ctx, std::chrono::nanoseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    return recv(ctx, &until);
  }

  // A value, or Full (meaning: empty now) or Closed.
  std::expected<T, ChanStatus> TryRecv() {
    std::lock_guard lock(mu_);
    if (!items_.empty()) return pop();
    return std::unexpected(closed_ ? ChanStatus::Closed : ChanStatus::Full);
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Len() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Cap() const { return capacity_; }

 private:
  std::expected<T, ChanStatus> recv(const Context& ctx,
                                    const std::chrono::steady_clock::time_point* until) {
    auto wake = ctx.OnCancel([this] { std::lock_guard l(mu_); notEmpty_.notify_all(); });
    std::unique_lock lock(mu_);
    auto ready = [&] { return !items_.empty() || closed_ || ctx.Done(); };
    if (until) {
      if (!notEmpty_.wait_until(lock, *until, ready)) return std::unexpected(ChanStatus::Timeout);
    } else {
      notEmpty_.wait(lock, ready);
    }
    if (!items_.empty()) return pop();
    if (closed_) return std::unexpected(ChanStatus::Closed);
    return std::unexpected(ChanStatus::Cancelled);
  }

  T pop() {
    T v = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> items_;
  bool closed_ = false;
};

// Waits for a set of tasks to finish.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }
  // False when ctx ended first.
  bool Wait(const Context& ctx) {
    auto wake = ctx.OnCancel([this] { std::lock_guard l(mu_); cv_.notify_all(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0 || ctx.Done(); });
    return count_ <= 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace nvr
