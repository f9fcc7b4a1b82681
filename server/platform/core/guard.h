#pragma once

#include <pthread.h>

#include <atomic>
#include <boost/stacktrace/stacktrace.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "server/platform/core/clock.h"
#include "server/platform/core/context.h"

namespace nvr {

// Thrown for broken invariants. It keeps the stack of the throw site, which a
// catch handler can no longer see.
class Fault : public std::runtime_error {
 public:
  explicit Fault(std::string what);
  const boost::stacktrace::stacktrace& Stack() const { return stack_; }

 private:
  boost::stacktrace::stacktrace stack_;
};

// A fault as the guards report it: the failure's message ("unknown exception"
// for a value that is not an exception) and the failing task's stack (the throw
// site's for a Fault, else the catch site's).
struct FaultInfo {
  std::string panic;
  std::string stack;
};

// The exception being handled, described. Call only inside a catch.
FaultInfo CurrentFault() noexcept;

// Runs `f`; the fault it threw, described, or nothing when it returned.
template <class F>
std::optional<FaultInfo> CatchFault(F&& f) noexcept {
  try {
    std::forward<F>(f)();
    return std::nullopt;
  } catch (...) {
    return CurrentFault();
  }
}

// Where the guards report a fault they recovered, as one error record `msg`
// with "panic" and "stack". The logger's loggers are ones (pkg/logger); core
// cannot know them.
class FaultLog {
 public:
  virtual ~FaultLog() = default;
  virtual void ReportFault(std::string_view msg, const FaultInfo& fault) const = 0;
};

// The fault log for guards given none: plain text on standard error until the
// logger installs its own at start. `log` must live until exit.
void SetDefaultFaultLog(const FaultLog* log);
const FaultLog& DefaultFaultLog();

namespace detail {
// Reports the exception being handled as "<name><suffix>" to `log`, or to the
// default when null. Call only inside a catch.
void ReportPanic(const FaultLog* log, std::string_view name, std::string_view suffix) noexcept;
void RunLoop(const Context& ctx, const FaultLog* log, std::string_view name,
             const std::function<void(const Context&)>& fn, Clock& clock);
}  // namespace detail

// Recover: runs `f`; an exception is stopped here and logged at error level as
// "<name>: panic recovered" (to the default fault log when `log` is null). True
// when `f` returned normally.
template <class F>
bool Guarded(const FaultLog* log, std::string_view name, F&& f) noexcept {
  try {
    std::forward<F>(f)();
    return true;
  } catch (...) {
    detail::ReportPanic(log, name, ": panic recovered");
    return false;
  }
}

// Owns guarded tasks (threads). Join waits for all of them, from any thread
// but their own; the destructor joins too, so no task outlives its group.
class TaskGroup {
 public:
  TaskGroup() = default;
  // Its tasks get stacks of this size (0: the system's default), for
  // threads that are many and shallow (std::thread cannot set one).
  explicit TaskGroup(size_t stackBytes) : stackBytes_(stackBytes) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Go: starts `fn` on a new thread under Guarded and returns at once. The task
  // keeps its own copy of `log`; nullptr reports to the default fault log.
  template <std::derived_from<FaultLog> Log>
  void Go(const Log& log, std::string name, std::function<void()> fn) {
    start(std::make_shared<const Log>(log), std::move(name), std::move(fn));
  }
  void Go(std::nullptr_t, std::string name, std::function<void()> fn) {
    start(nullptr, std::move(name), std::move(fn));
  }
  void Join();

  // Running tasks of every group, plus one for the main thread.
  static int64_t LiveTasks();
  // Tasks every group has started since the process began.
  static int64_t StartedTasks();

 private:
  struct Task {
    pthread_t thread{};
    std::function<void()> body;  // what the thread runs, then it sets done
    std::atomic<bool> done{false};
  };
  static void* taskMain(void* task);
  static void join(Task& t);
  void start(std::shared_ptr<const FaultLog> log, std::string name, std::function<void()> fn);
  void reapLocked();

  const size_t stackBytes_ = 0;
  std::mutex mu_;  // guards tasks_
  std::list<Task> tasks_;
  std::mutex joinMu_;
};

// Runs `fn` until it returns normally or ctx ends. After a fault it logs
// "<name>: panic recovered, restarting" and waits a fixed second (ended early
// by ctx) before the next run.
inline void RunLoop(const Context& ctx, const FaultLog& log, std::string_view name,
                    const std::function<void(const Context&)>& fn, Clock& clock = Clock::Real()) {
  detail::RunLoop(ctx, &log, name, fn, clock);
}

// RunLoop on a new task of `group`; nullptr reports to the default fault log.
template <std::derived_from<FaultLog> Log>
void SafeLoop(TaskGroup& group, const Context& ctx, const Log& log, std::string name,
              std::function<void(const Context&)> fn, Clock& clock = Clock::Real()) {
  std::string loopName = name;
  group.Go(log, std::move(name),
           [ctx, log, loopName = std::move(loopName), fn = std::move(fn), &clock] {
             detail::RunLoop(ctx, &log, loopName, fn, clock);
           });
}
void SafeLoop(TaskGroup& group, const Context& ctx, std::nullptr_t, std::string name,
              std::function<void(const Context&)> fn, Clock& clock = Clock::Real());

}  // namespace nvr
