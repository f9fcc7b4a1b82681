#pragma once

#include <mutex>

#include "server/platform/core/context.h"
#include "server/platform/core/error.h"
#include "server/platform/core/guard.h"

namespace nvr::node {

// Blocks SIGINT and SIGTERM on the calling thread, and so on every thread it
// starts later. Call first thing in main: a thread started before would take
// the signal's default action and end the process without a shutdown.
void BlockStopSignals();

// A peer that closes its end of a socket or pipe must fail that one write
// (EPIPE), not end the process.
void IgnoreBrokenPipe();

// Cancels `root` on SIGINT or SIGTERM (read through a signalfd on a task of
// its own). Stop ends the listening and unblocks the signals on the calling
// thread, so that a further one takes the platform's default action.
class StopSignals {
 public:
  explicit StopSignals(Context root) : root_(std::move(root)) {}
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals() { Stop(); }

  // Blocks the signals on the calling thread and starts listening.
  Status Start();
  // Idempotent.
  void Stop();

 private:
  void watch(int signalFd, int wakeFd);

  Context root_;
  std::mutex mu_;  // guards the descriptors between Start and Stop
  int signalFd_ = -1, wakeFd_ = -1;
  TaskGroup watcher_;
};

}  // namespace nvr::node
