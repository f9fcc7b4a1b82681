/*
 * Runs functions on threads of their own and turns escaping exceptions into log records.
 * TaskGroup::Go starts a thread under Guarded; SafeLoop uses it to run RunLoop, which catches
 * faults itself so that it can start the function again. Both ways of catching report through
 * ReportPanic. A group's list of tasks is shared under its mutex, while the count of live tasks is
 * shared by all groups.
 */
#include "server/pkg/logger/guard.h"

#include <exception>

namespace nvr::log {
namespace {

using namespace std::chrono_literals;

// A bare count that publishes no other data, so relaxed ordering is enough.
std::atomic<int64_t> liveTasks{0};

}  // namespace

Fault::Fault(std::string what) : std::runtime_error(std::move(what)) {}

namespace detail {

void ReportPanic(const Logger* log, std::string_view name, std::string_view suffix) noexcept {
  try {
    std::string panic = "unknown exception";
    std::string stack;
    try {
      // Rethrows the exception being handled to sort it by type; with none in flight this would
      // end the process. Fault comes first because it is also a std::exception.
      throw;
    } catch (const Fault& f) {
      panic = f.what();
      stack = boost::stacktrace::to_string(f.Stack());
    } catch (const std::exception& e) {
      panic = e.what();
    } catch (...) {
    }
    // Only a Fault brings the stack of its throw site. For the rest this is the stack of the
    // reporting code.
    if (stack.empty()) stack = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
    const Logger& to = log ? *log : Stderr();
    to.Error(std::string(name) + std::string(suffix), {{"panic", panic}, {"stack", stack}});
  } catch (...) {
    // Out of memory while reporting: nothing more can be done.
  }
}

}  // namespace detail

TaskGroup::~TaskGroup() { Join(); }

void TaskGroup::Go(const Logger& log, std::string name, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  reapLocked();
  // List nodes keep their address when others are added, erased or spliced, so the thread can hold
  // a reference to its own entry.
  Task& task = tasks_.emplace_back();
  // Counted before the thread exists, so LiveTasks includes the task as soon as Go returns and the
  // task's own decrement can't come first.
  liveTasks.fetch_add(1, std::memory_order_relaxed);
  try {
    task.thread = std::thread([log, name = std::move(name), fn = std::move(fn), &task] {
      Guarded(&log, name, fn);
      liveTasks.fetch_sub(1, std::memory_order_relaxed);
      // The task's last use of its entry. The release pairs with the acquire in reapLocked, which
      // may then join and erase it.
      task.done.store(true, std::memory_order_release);
    });
  } catch (...) {
    liveTasks.fetch_sub(1, std::memory_order_relaxed);
    // An entry without a thread must not stay: joining it later would throw.
    tasks_.pop_back();
    throw;
  }
}

// Finished threads are joined as new ones start, so a group that runs many
// short tasks does not collect them.
void TaskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done.load(std::memory_order_acquire)) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Join() {
  std::list<Task> joining;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      // Splicing moves the nodes themselves, so running tasks keep valid references. The outer
      // loop then looks again for tasks added during the joins.
      joining.splice(joining.end(), tasks_);
    }
    // Joined outside the lock: a task may start further tasks of this group.
    for (Task& t : joining) t.thread.join();
    joining.clear();
  }
}

int64_t TaskGroup::LiveTasks() { return liveTasks.load(std::memory_order_relaxed) + 1; }

void RunLoop(const Context& ctx, const Logger& log, std::string_view name,
             const std::function<void(const Context&)>& fn, Clock& clock) {
  while (!ctx.Done()) {
    try {
      fn(ctx);
      return;  // a normal return is final
    } catch (...) {
      detail::ReportPanic(&log, name, ": panic recovered, restarting");
    }
    // False means ctx ended during the wait, so there is no further run.
    if (!clock.Sleep(ctx, 1s)) return;
  }
}

void SafeLoop(TaskGroup& group, const Context& ctx, const Logger& log, std::string name,
              std::function<void(const Context&)> fn, Clock& clock) {
  // The name is needed twice, by Go for its guard and by RunLoop for its own reports, so it is
  // copied before the move.
  std::string loopName = name;
  group.Go(log, std::move(name),
           [ctx, log, loopName = std::move(loopName), fn = std::move(fn), &clock] {
             RunLoop(ctx, log, loopName, fn, clock);
           });
}

}  // namespace nvr::log
