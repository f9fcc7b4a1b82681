/*
 * Feeds callbacks either to a clock or to a queue drained by one worker thread, as the
 * constructor's argument decides. Event and Message both go through push; run takes entries off
 * under the mutex, and Stop raises a flag that ends run once the queue is empty.
 */
#include "server/platform/gossip/dispatcher.h"

namespace nvr::gossip {

Dispatcher::Dispatcher(Clock* post_to) : postTo_(post_to) {
  if (postTo_ == nullptr) tasks_.Go(nullptr, "gossip dispatcher", [this] { run(); });
}

void Dispatcher::Event(std::function<void()> fn) { push(std::move(fn), false); }

bool Dispatcher::Message(std::function<void()> fn) {
  if (postTo_ == nullptr) {
    std::lock_guard lock(mu_);
    if (messages_ >= kMaxMessages) return false;
  }
  push(std::move(fn), true);
  return true;
}

void Dispatcher::push(std::function<void()> fn, bool message) {
  if (postTo_ != nullptr) {
    postTo_->Post(std::move(fn));
    return;
  }
  std::lock_guard lock(mu_);
  if (stop_) return;
  // Events are not counted, so waiting events do not use up the room for messages.
  if (message) ++messages_;
  queue_.emplace_back(std::move(fn), message);
  cv_.notify_one();
}

void Dispatcher::run() {
  runner_.store(std::this_thread::get_id());
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;
    auto [fn, message] = std::move(queue_.front());
    queue_.pop_front();
    if (message) --messages_;
    lock.unlock();
    // Called without the lock, because the callback may itself call Event, Message or Stop, which
    // take it.
    Guarded(nullptr, "gossip callback", fn);
    lock.lock();
  }
}

void Dispatcher::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_one();
  }
  // A callback that shuts the membership down cannot wait for itself.
  if (runner_.load() == std::this_thread::get_id()) return;
  tasks_.Join();
}

}  // namespace nvr::gossip
