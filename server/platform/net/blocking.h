#pragma once

#include <boost/asio/post.hpp>
#include <cassert>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "server/platform/net/runtime.h"

namespace nvr::net {

namespace detail {
template <class T>
struct BlockingWait final : Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<T>> result;

  void Set(Result<T> r) {
    std::lock_guard lock(mu);
    if (result) return;  // first outcome wins (completion or abort)
    result.emplace(std::move(r));
    cv.notify_all();
  }
  void Abort() override { Set(Fail(ErrClosed)); }
};
}  // namespace detail

// Runs an asynchronous operation on `executor` (a strand) and blocks the calling
// thread until it completes. `start(done)` runs on the executor; `done(Result<T>)`
// must be called exactly once, from any thread. Never call this on an io thread:
// it would wait for the strand it is blocking.
template <class T, class Executor, class Start>
Result<T> Blocking(Runtime& rt, const Executor& executor, Start start) {
  assert(!rt.InIoThread());
  auto w = std::make_shared<detail::BlockingWait<T>>();
  if (!rt.AddWaiter(w)) return Fail(ErrClosed);
  boost::asio::post(executor, [w, start = std::move(start)]() mutable {
    start([w](Result<T> r) { w->Set(std::move(r)); });
  });
  std::unique_lock lock(w->mu);
  w->cv.wait(lock, [&] { return w->result.has_value(); });
  Result<T> r = std::move(*w->result);
  lock.unlock();
  rt.RemoveWaiter(w.get());
  return r;
}

}  // namespace nvr::net
