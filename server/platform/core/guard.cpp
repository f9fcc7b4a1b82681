#include "server/platform/core/guard.h"

#include <unistd.h>

#include <exception>
#include <system_error>

namespace nvr {
namespace {

using namespace std::chrono_literals;

std::atomic<int64_t> liveTasks{0};
std::atomic<int64_t> startedTasks{0};

// Until the logger installs its own: one plain text record on standard error.
class stderrFaultLog final : public FaultLog {
 public:
  void ReportFault(std::string_view msg, const FaultInfo& fault) const override {
    std::string text = std::string(msg) + ": " + fault.panic + "\n" + fault.stack;
    if (text.back() != '\n') text += '\n';
    // One write, so that records of concurrent tasks do not interleave.
    if (::write(STDERR_FILENO, text.data(), text.size()) < 0) {
      // Standard error itself is gone: nowhere is left to report to.
    }
  }
};

std::atomic<const FaultLog*> defaultFaultLog{nullptr};

}  // namespace

Fault::Fault(std::string what) : std::runtime_error(std::move(what)) {}

FaultInfo CurrentFault() noexcept {
  FaultInfo fault{"unknown exception", ""};
  try {
    try {
      throw;
    } catch (const Fault& f) {
      fault.panic = f.what();
      fault.stack = boost::stacktrace::to_string(f.Stack());
    } catch (const std::exception& e) {
      fault.panic = e.what();
    } catch (...) {
    }
    if (fault.stack.empty()) {
      fault.stack = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
    }
  } catch (...) {
    // Out of memory while describing: what was gathered is all there is.
  }
  return fault;
}

void SetDefaultFaultLog(const FaultLog* log) { defaultFaultLog.store(log); }

const FaultLog& DefaultFaultLog() {
  // Never destroyed: tasks may still report while static objects are torn down.
  static const FaultLog* builtin = new stderrFaultLog();
  const FaultLog* log = defaultFaultLog.load();
  return log != nullptr ? *log : *builtin;
}

namespace detail {

void ReportPanic(const FaultLog* log, std::string_view name, std::string_view suffix) noexcept {
  FaultInfo fault = CurrentFault();
  try {
    const FaultLog& to = log != nullptr ? *log : DefaultFaultLog();
    to.ReportFault(std::string(name) + std::string(suffix), fault);
  } catch (...) {
    // Out of memory, or the log itself failed while reporting: nothing more can
    // be done.
  }
}

void RunLoop(const Context& ctx, const FaultLog* log, std::string_view name,
             const std::function<void(const Context&)>& fn, Clock& clock) {
  while (!ctx.Done()) {
    try {
      fn(ctx);
      return;  // a normal return is final
    } catch (...) {
      ReportPanic(log, name, ": panic recovered, restarting");
    }
    if (!clock.Sleep(ctx, 1s)) return;
  }
}

}  // namespace detail

TaskGroup::~TaskGroup() { Join(); }

void* TaskGroup::taskMain(void* arg) {
  Task& task = *static_cast<Task*>(arg);
  task.body();
  task.body = nullptr;  // what it holds goes before the task counts as done
  liveTasks.fetch_sub(1, std::memory_order_relaxed);
  task.done.store(true, std::memory_order_release);
  return nullptr;
}

void TaskGroup::join(Task& t) {
  // Only a task joining its own group fails here; it would wait for itself.
  if (pthread_join(t.thread, nullptr) != 0) std::terminate();
}

void TaskGroup::start(std::shared_ptr<const FaultLog> log, std::string name,
                      std::function<void()> fn) {
  std::lock_guard lock(mu_);
  reapLocked();
  Task& task = tasks_.emplace_back();
  task.body = [log = std::move(log), name = std::move(name), fn = std::move(fn)] {
    // The task's name on its thread (top -H, gdb, /proc/<pid>/task), within
    // the 15 bytes the kernel keeps.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    Guarded(log.get(), name, fn);
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stackBytes_ > 0) pthread_attr_setstacksize(&attr, stackBytes_);
  liveTasks.fetch_add(1, std::memory_order_relaxed);
  startedTasks.fetch_add(1, std::memory_order_relaxed);
  int rc = pthread_create(&task.thread, &attr, &TaskGroup::taskMain, &task);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    liveTasks.fetch_sub(1, std::memory_order_relaxed);
    tasks_.pop_back();
    throw std::system_error(rc, std::generic_category(), "start task");
  }
}

// Finished threads are joined as new ones start, so a group that runs many
// short tasks does not collect them.
void TaskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done.load(std::memory_order_acquire)) {
      join(*it);
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Join() {
  // One joiner at a time: a second one returns only after the first has joined.
  std::lock_guard joiner(joinMu_);
  std::list<Task> joining;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      joining.splice(joining.end(), tasks_);
    }
    // Joined outside the lock: a task may start further tasks of this group.
    for (Task& t : joining) join(t);
    joining.clear();
  }
}

int64_t TaskGroup::LiveTasks() { return liveTasks.load(std::memory_order_relaxed) + 1; }

int64_t TaskGroup::StartedTasks() { return startedTasks.load(std::memory_order_relaxed); }

void SafeLoop(TaskGroup& group, const Context& ctx, std::nullptr_t, std::string name,
              std::function<void(const Context&)> fn, Clock& clock) {
  std::string loopName = name;
  group.Go(nullptr, std::move(name),
           [ctx, loopName = std::move(loopName), fn = std::move(fn), &clock] {
             detail::RunLoop(ctx, nullptr, loopName, fn, clock);
           });
}

}  // namespace nvr
