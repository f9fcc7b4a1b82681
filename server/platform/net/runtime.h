#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "server/platform/core/error.h"

namespace boost::asio {
class io_context;
}

namespace nvr::net {

// "use of closed network connection": every blocking facade call fails with it
// once the runtime has stopped.
extern const Error ErrClosed;

// Something the runtime closes at Stop(): live WebSocket connections and
// hijacked sockets that nobody else waits for.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void Close() = 0;
};

// A blocked facade call; the runtime fails it at Stop() because the handler
// that would have woken it never runs on a stopped io_context.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void Abort() = 0;
};

// The process's io_context and its threads. Only socket work runs there; every
// facade that blocks must be called from another thread.
class Runtime {
 public:
  explicit Runtime(int threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // max(2, hardware_concurrency / 2)
  static int DefaultThreads();

  boost::asio::io_context& Io();
  bool InIoThread() const;
  bool Stopped() const { return stopped_.load(); }

  void Register(std::weak_ptr<Closable> c);

  // Closes every registered Closable, stops the io_context, joins its threads
  // and fails the calls still blocked. Idempotent.
  void Stop();

  // For Blocking(): false when already stopped (the caller fails at once).
  bool AddWaiter(const std::shared_ptr<Waiter>& w);
  void RemoveWaiter(const Waiter* w);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> stopped_{false};
};

}  // namespace nvr::net
