#include "server/platform/core/context.h"

#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "server/platform/core/guard.h"

namespace nvr {

const Error ErrCanceled = Error::Fixed("context canceled");
const Error ErrDeadlineExceeded = Error::Fixed("context deadline exceeded");

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::shared_ptr<ContextState> parent;
  Context::Registration parentLink;  // cancels us when the parent ends

  mutable std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  bool ended = false;  // err is set and the callbacks have run
  std::optional<Context::SteadyTime> deadline;
  const void* key = nullptr;
  std::any value;

  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t running = 0;  // id of the callback running now, 0 when none
  std::thread::id runningOn;
  std::condition_variable callbackDone;

  void cancel(const Error& why) {
    std::unique_lock lock(mu);
    if (err) return;
    err = why;
    // One callback at a time, taken out under the lock, so that a Registration
    // being reset either removes its callback first or waits for it to finish.
    while (!callbacks.empty()) {
      auto node = callbacks.extract(callbacks.begin());
      running = node.key();
      runningOn = std::this_thread::get_id();
      lock.unlock();
      std::exception_ptr fault;
      try {
        node.mapped()();
      } catch (...) {
        fault = std::current_exception();
      }
      lock.lock();
      running = 0;
      callbackDone.notify_all();
      if (fault) {
        wakeWaiters();
        std::rethrow_exception(fault);
      }
    }
    wakeWaiters();
  }

  // Waiters wake after the callbacks have run, so that what a callback did
  // (closed a socket, cancelled a child) is done when a wait returns.
  void wakeWaiters() {
    ended = true;
    cv.notify_all();
  }
};

namespace {

// One task for all deadlines: it cancels each context when its deadline passes,
// so that waiters and OnCancel callbacks see the deadline without polling.
class DeadlineTimer {
 public:
  // Never destroyed, since deadlines are used until exit; its task is joined at
  // exit, after which deadlines are no longer enforced.
  static DeadlineTimer& Instance() {
    static DeadlineTimer* timer = [] {
      auto* t = new DeadlineTimer();
      std::atexit([] { Instance().stop(); });
      return t;
    }();
    return *timer;
  }

  void Add(Context::SteadyTime when, std::weak_ptr<ContextState> state) {
    std::lock_guard lock(mu_);
    bool earliest = queue_.empty() || when < queue_.begin()->first;
    queue_.emplace(when, std::move(state));
    if (earliest) cv_.notify_one();
  }

 private:
  // A callback that throws is a fault of its owner: it is reported, and the
  // timer goes on a second later.
  DeadlineTimer() {
    SafeLoop(task_, stop_, nullptr, "context deadlines", [this](const Context&) { run(); });
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    stop_.Cancel();
    task_.Join();
  }

  void run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.begin()->first;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto state = queue_.begin()->second.lock();
      queue_.erase(queue_.begin());
      if (!state) continue;
      lock.unlock();
      state->cancel(ErrDeadlineExceeded);
      state.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::SteadyTime, std::weak_ptr<ContextState>> queue_;
  bool stopping_ = false;
  Context stop_;
  TaskGroup task_;
};

}  // namespace
}  // namespace detail

using detail::ContextState;

Context::Context() : state_(std::make_shared<ContextState>()) {}

Context Context::child(std::optional<SteadyTime> deadline) const {
  auto s = std::make_shared<ContextState>();
  s->parent = state_;
  auto parentDeadline = Deadline();
  if (parentDeadline && (!deadline || *parentDeadline < *deadline)) deadline = parentDeadline;
  s->deadline = deadline;
  std::weak_ptr<ContextState> weak = s;
  s->parentLink = OnCancel([weak, parent = state_.get()] {
    if (auto c = weak.lock()) {
      std::optional<Error> why;
      {
        std::lock_guard lock(parent->mu);
        why = parent->err;
      }
      c->cancel(why.value_or(ErrCanceled));
    }
  });
  if (deadline) {
    if (*deadline <= std::chrono::steady_clock::now()) {
      s->cancel(ErrDeadlineExceeded);
    } else {
      detail::DeadlineTimer::Instance().Add(*deadline, s);
    }
  }
  return Context(std::move(s));
}

Context Context::WithCancel() const { return child(std::nullopt); }
Context Context::WithDeadline(SteadyTime deadline) const { return child(deadline); }
Context Context::WithTimeout(std::chrono::nanoseconds timeout) const {
  return child(std::chrono::steady_clock::now() + timeout);
}

Context Context::WithValue(const void* key, std::any value) const {
  Context c = child(std::nullopt);
  c.state_->key = key;
  c.state_->value = std::move(value);
  return c;
}

void Context::Cancel() const { state_->cancel(ErrCanceled); }

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->err.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::SteadyTime> Context::Deadline() const { return state_->deadline; }

const std::any* Context::Value(const void* key) const {
  for (const ContextState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key) return &s->value;
  }
  return nullptr;
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->ended; });
}

bool Context::Sleep(std::chrono::nanoseconds d) const {
  return SleepUntil(std::chrono::steady_clock::now() + d);
}

bool Context::SleepUntil(SteadyTime t) const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, t, [&] { return state_->ended; });
  return !state_->err.has_value();
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      reg.state_ = state_;
      reg.id_ = state_->nextId++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  if (state_->callbacks.erase(id_) == 0) {
    // Taken by a cancel: wait until it has run, unless we are inside it.
    state_->callbackDone.wait(lock, [&] {
      return state_->running != id_ || state_->runningOn == std::this_thread::get_id();
    });
  }
  lock.unlock();
  state_.reset();
  id_ = 0;
}

}  // namespace nvr
