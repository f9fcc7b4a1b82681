#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "server/platform/core/error.h"

namespace nvr {

// "context canceled" and "context deadline exceeded", compared with Is().
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

namespace detail {
struct ContextState;
}

// A cancellation tree with optional deadlines and values. A Context is a cheap
// handle; copies refer to the same node. Cancelling a node cancels all of its
// descendants; a deadline cancels with ErrDeadlineExceeded when it passes.
class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // A fresh root that is never cancelled unless Cancel() is called on it.
  Context();
  static Context Background() { return Context(); }

  Context WithCancel() const;
  Context WithDeadline(SteadyTime deadline) const;
  Context WithTimeout(std::chrono::nanoseconds timeout) const;
  // A child carrying `value` under `key` (any stable address works as a key).
  Context WithValue(const void* key, std::any value) const;

  // Cancels this context and its descendants with ErrCanceled (first cause wins).
  void Cancel() const;

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, nothing before.
  std::optional<Error> Err() const;
  std::optional<SteadyTime> Deadline() const;
  const std::any* Value(const void* key) const;

  // Blocks until done.
  void Wait() const;
  // Waits at most `d`; true when the whole time passed, false once cancelled.
  bool Sleep(std::chrono::nanoseconds d) const;
  bool SleepUntil(SteadyTime t) const;

  // Runs `fn` once when the context ends (at once, on this thread, if it already
  // has). Destroying the registration removes the callback; after that returns,
  // `fn` is not running and will not run. Callbacks run on the cancelling thread
  // and must not block.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    std::shared_ptr<detail::ContextState> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  Context child(std::optional<SteadyTime> deadline) const;
  std::shared_ptr<detail::ContextState> state_;
};

}  // namespace nvr
