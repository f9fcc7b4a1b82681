#pragma once

#include <atomic>
#include <boost/stacktrace/stacktrace.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "server/pkg/logger/logger.h"
#include "server/platform/core/clock.h"
#include "server/platform/core/context.h"

namespace nvr::log {

// Thrown for broken invariants. It keeps the stack of the throw site, which a
// catch handler can no longer see.
class Fault : public std::runtime_error {
 public:
  explicit Fault(std::string what);
  const boost::stacktrace::stacktrace& Stack() const { return stack_; }

 private:
  boost::stacktrace::stacktrace stack_;
};

namespace detail {
// Logs the exception being handled as "<name><suffix>" with "panic" and
// "stack"; to standard error when `log` is null. Call only inside a catch.
void ReportPanic(const Logger* log, std::string_view name, std::string_view suffix) noexcept;
}  // namespace detail

// Recover: runs `f`; an exception is stopped here and logged at error level as
// "<name>: panic recovered". True when `f` returned normally.
template <class F>
bool Guarded(const Logger* log, std::string_view name, F&& f) noexcept {
  try {
    std::forward<F>(f)();
    return true;
  } catch (...) {
    detail::ReportPanic(log, name, ": panic recovered");
    return false;
  }
}

// Owns guarded tasks (threads). Join waits for all of them; the destructor
// joins too, so no task outlives its group.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Go: starts `fn` on a new thread under Guarded and returns at once.
  void Go(const Logger& log, std::string name, std::function<void()> fn);
  void Join();

  // Running tasks of every group, plus one for the main thread.
  static int64_t LiveTasks();

 private:
  struct Task {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void reapLocked();

  std::mutex mu_;  // guards tasks_
  std::list<Task> tasks_;
};

// Runs `fn` until it returns normally or ctx ends. After a fault it logs
// "<name>: panic recovered, restarting" and waits a fixed second (ended early
// by ctx) before the next run.
void RunLoop(const Context& ctx, const Logger& log, std::string_view name,
             const std::function<void(const Context&)>& fn, Clock& clock = Clock::Real());

// RunLoop on a new task of `group`.
void SafeLoop(TaskGroup& group, const Context& ctx, const Logger& log, std::string name,
              std::function<void(const Context&)> fn, Clock& clock = Clock::Real());

}  // namespace nvr::log
