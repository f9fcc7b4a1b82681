#include "server/platform/net/runtime.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <csignal>
#include <future>
#include <optional>
#include <unordered_map>

#include "server/platform/core/guard.h"

namespace nvr::net {

const Error ErrClosed = Error::Fixed("use of closed network connection");

namespace {
thread_local const Runtime* tlsRuntime = nullptr;
constexpr size_t kFirstSweep = 64;
}  // namespace

struct Runtime::Impl {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  TaskGroup threads;
  std::mutex mu;
  std::vector<std::weak_ptr<Closable>> closables;
  size_t sweepAt = kFirstSweep;  // list length at which Register sweeps next
  std::unordered_map<const Waiter*, std::weak_ptr<Waiter>> waiters;
  bool stopping = false;
};

int Runtime::DefaultThreads() {
  int n = static_cast<int>(std::thread::hardware_concurrency()) / 2;
  return n < 2 ? 2 : n;
}

Runtime::Runtime(int threads) : impl_(std::make_unique<Impl>()) {
  // Asio sends with MSG_NOSIGNAL; other code may not.
  std::signal(SIGPIPE, SIG_IGN);
  impl_->work.emplace(impl_->io.get_executor());
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) {
    impl_->threads.Go(nullptr, "net: io", [this] {
      tlsRuntime = this;
      // A handler that throws leaves run(); the fault is logged and the
      // thread goes back to serving, so the io threads never dwindle.
      while (!Guarded(nullptr, "net: io", [this] { impl_->io.run(); })) {
      }
    });
  }
}

Runtime::~Runtime() { Stop(); }

boost::asio::io_context& Runtime::Io() { return impl_->io; }

bool Runtime::InIoThread() const { return tlsRuntime == this; }

void Runtime::Register(std::weak_ptr<Closable> c) {
  std::lock_guard lock(impl_->mu);
  // Entries of closed objects are dropped once the list has doubled since the
  // last sweep: constant time per registration on average, and the list stays
  // within twice the live set.
  if (impl_->closables.size() >= impl_->sweepAt) {
    std::erase_if(impl_->closables, [](const std::weak_ptr<Closable>& w) { return w.expired(); });
    impl_->sweepAt = std::max(kFirstSweep, 2 * impl_->closables.size());
  }
  impl_->closables.push_back(std::move(c));
}

bool Runtime::AddWaiter(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(impl_->mu);
  if (stopped_.load()) return false;
  impl_->waiters.emplace(w.get(), w);
  return true;
}

void Runtime::RemoveWaiter(const Waiter* w) {
  std::lock_guard lock(impl_->mu);
  impl_->waiters.erase(w);
}

void Runtime::Stop() {
  std::vector<std::weak_ptr<Closable>> closables;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    closables.swap(impl_->closables);
  }
  for (auto& w : closables) {
    if (auto c = w.lock()) c->Close();
  }
  // Closes are posted to their strands; let them run before the io stops.
  if (!InIoThread()) {
    std::promise<void> drained;
    boost::asio::post(impl_->io, [&] { drained.set_value(); });
    drained.get_future().wait_for(std::chrono::seconds(1));
  }
  impl_->work.reset();
  impl_->io.stop();
  impl_->threads.Join();
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(impl_->mu);
    stopped_.store(true);
    for (auto& [_, w] : impl_->waiters) {
      if (auto s = w.lock()) waiters.push_back(std::move(s));
    }
    impl_->waiters.clear();
  }
  for (auto& w : waiters) w->Abort();
}

}  // namespace nvr::net
