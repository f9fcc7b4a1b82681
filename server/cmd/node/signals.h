#pragma once

#include <memory>
#include <thread>

#include "server/platform/core/context.h"
#include "server/platform/core/error.h"

namespace nvr::node {

// Blocks SIGINT and SIGTERM on the calling thread, and so on every thread it
// starts later. Call first thing in main: a thread started before would take
// the signal's default action and end the process without a shutdown.
void BlockStopSignals();

// A peer that closes its end of a socket or pipe must fail that one write
// (EPIPE), not end the process.
void IgnoreBrokenPipe();

// Cancels `root` on SIGINT or SIGTERM (read through a signalfd on a thread of
// its own). Stop ends the listening and unblocks the signals on the calling
// thread, so that a further one takes the platform's default action.
class StopSignals {
 public:
  static Result<std::unique_ptr<StopSignals>> Start(Context root);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();
  void Stop();

 private:
  StopSignals(int signalFd, int wakeFd, Context root);
  void watch();

  int signalFd_, wakeFd_;
  Context root_;
  std::thread watcher_;
};

}  // namespace nvr::node
