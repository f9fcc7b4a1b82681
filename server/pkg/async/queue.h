#pragma once

// A bounded work queue with one worker: producers never wait (a full queue
// drops the item with a warning), the worker handles items one at a time in
// arrival order under the task guard, which restarts it after a fault.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "server/pkg/logger/logger.h"
#include "server/platform/core/channel.h"
#include "server/platform/core/clock.h"
#include "server/platform/core/context.h"
#include "server/platform/core/guard.h"

namespace nvr::async {

namespace detail {
// "<name>: queue full, dropping" with the item's attributes.
void warnDropped(const log::Logger& log, std::string_view name, std::span<const log::Attr> attrs);
}  // namespace detail

template <class T>
class Queue {
 public:
  using Handle = std::function<void(const Context&, T&)>;
  // The log attributes of an item (for the drop warning).
  using LogFields = std::function<std::vector<log::Attr>(const T&)>;

  // An absent logger (no handler) logs to standard error. `clock` paces the
  // restart after a fault.
  Queue(std::string name, size_t size, Handle handle, LogFields logFields, log::Logger log,
        Clock& clock = Clock::Real())
      : name_(std::move(name)),
        ch_(size),
        handle_(std::move(handle)),
        logFields_(std::move(logFields)),
        log_(log.GetHandler() ? std::move(log) : log::Stderr()),
        clock_(clock) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue() { Stop(); }

  // Never waits.
  void Enqueue(T item) {
    if (ch_.TrySend(item) == ChanStatus::Ok) return;
    std::vector<log::Attr> attrs;
    if (logFields_) attrs = logFields_(item);
    detail::warnDropped(log_, name_, attrs);
  }

  // Starts the worker; it ends with `ctx` or Stop. Once only.
  void Start(const Context& ctx) {
    std::lock_guard lock(mu_);
    if (ctx_) return;
    ctx_ = ctx.WithCancel();
    SafeLoop(
        tasks_, *ctx_, log_, name_,
        [this](const Context& c) {
          for (;;) {
            auto item = ch_.Recv(c);
            if (!item) return;
            handle_(c, *item);
          }
        },
        clock_);
  }

  // Ends the worker and waits for it; the items still queued are left.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (ctx_) ctx_->Cancel();
    }
    tasks_.Join();
  }

 private:
  std::string name_;
  Channel<T> ch_;
  Handle handle_;
  LogFields logFields_;
  log::Logger log_;
  Clock& clock_;
  std::mutex mu_;  // guards ctx_
  std::optional<Context> ctx_;
  TaskGroup tasks_;
};

}  // namespace nvr::async
