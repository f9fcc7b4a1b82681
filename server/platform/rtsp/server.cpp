/*
 * Runs the listening side of the RTSP server: it binds, accepts sockets one after another, and
 * takes everything down in order. The acceptor and its retry timer are used on one strand, while
 * each accepted socket gets a strand of its own. The mutex mu guards the stopping flag and the
 * conns map, through which Stop finds the live connections and learns that the last has gone.
 * Pending handlers share ownership of Impl, so it can outlive the Server object.
 */
#include "server/platform/rtsp/server.h"

#include <boost/asio/post.hpp>
#include <chrono>

#include "server/platform/core/ids.h"
#include "server/platform/net/blocking.h"
#include "server/platform/net/listen.h"
#include "server/platform/rtsp/server_conn.h"
#include "server/platform/rtsp/server_state.h"

namespace nvr::rtsp {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kWorkerStack = 8 << 20;  // ASan frames are several times larger
#else
constexpr size_t kWorkerStack = 1 << 20;
#endif

}  // namespace

// The initialisers after opts read opts, not o, which has been moved from by then.
Server::Impl::Impl(net::Runtime& r, ServerOptions o)
    : rt(r),
      opts(std::move(o)),
      nonceKey(RandomBytes(32)),
      budget(net::DescriptorBudget::Make(
          {.total = opts.limits.max_conns,
           .unproven = opts.limits.max_unauthenticated,
           .unproven_per_client = opts.limits.max_unauthenticated_per_client,
           .reserve = opts.limits.reserved_for_newcomers,
           .grace = opts.limits.grace,
           .proven_per_client = opts.limits.max_authenticated_per_client},
          opts.on_shed)),
      pool(opts.limits.max_conns + 1, kWorkerStack),
      strand(asio::make_strand(rt.Io())),
      acceptor(strand),
      retryTimer(strand) {}

// Reached from a connection's last job and again from its destructor, so finding no entry is
// normal. The raw pointer is the key because a weak pointer can no longer be locked during
// destruction.
void Server::Impl::untrack(detail::Conn* c) {
  std::lock_guard lock(mu);
  if (conns.erase(c) > 0 && conns.empty()) cv.notify_all();
}

void Server::Impl::accept() {
  acceptor.async_accept(asio::make_strand(rt.Io()),
                        [self = shared_from_this()](ErrorCode ec, tcp::socket sock) {
                          // Closing the acceptor ends the pending accept this way, and the loop
                          // must not start again.
                          if (ec == asio::error::operation_aborted) return;
                          std::unique_lock lock(self->mu);
                          // Checked under the lock Stop sets it with: a connection is either in
                          // conns before Stop collects them, or its socket is dropped here.
                          if (self->stopping) return;
                          if (ec) {
                            // Out of descriptors and the like: breathe, then go on.
                            self->retryTimer.expires_after(std::chrono::milliseconds(100));
                            self->retryTimer.async_wait([self](ErrorCode e) {
                              // A cancelled wait ends the loop. One that had already fired accepts
                              // once more on the closed acceptor, fails, and returns at the
                              // stopping check.
                              if (!e) self->accept();
                            });
                            return;
                          }
                          // It takes its places in the budgets, or is
                          // refused, on its own strand.
                          auto c = detail::Conn::Make(self, std::move(sock));
                          self->conns.emplace(c.get(), c);
                          // Released first, so that neither Start nor the end of a connection,
                          // which takes mu in untrack, meets a lock held here.
                          lock.unlock();
                          c->Start();
                          self->accept();
                        });
}

Server::Server(net::Runtime& rt, ServerOptions opts)
    : impl_(std::make_shared<Impl>(rt, std::move(opts))) {}

Server::~Server() { Stop(); }

Status Server::Start() {
  if (auto st = net::Listen(impl_->rt, impl_->acceptor, impl_->opts.addr); !st) return st;
  ErrorCode ec;
  // Read back from the socket, so that a requested port 0 yields the one the system chose.
  impl_->port = impl_->acceptor.local_endpoint(ec).port();
  asio::post(impl_->strand, [impl = impl_] { impl->accept(); });
  return Ok();
}

uint16_t Server::Port() const { return impl_->port; }

void Server::Stop() {
  // Held to the end, so a second caller returns only after the first has finished the whole
  // shutdown.
  std::lock_guard stopLock(impl_->stopMu);
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  auto stopAcceptor = [impl = impl_] {
    ErrorCode ignored;
    impl->acceptor.close(ignored);
    impl->retryTimer.cancel();
  };
  auto st = net::Blocking<void>(impl_->rt, impl_->strand, [stopAcceptor](auto done) {
    stopAcceptor();
    done(Ok());
  });
  if (!st) stopAcceptor();  // the runtime has stopped: nothing else runs on the strand
  // Strong references keep the connections alive once mu is released. One that cannot be locked is
  // already being destroyed and removes its own entry.
  std::vector<std::shared_ptr<detail::Conn>> live;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [_, w] : impl_->conns) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  // Outside the lock: each connection's end calls OnSessionClose, which may
  // wait for writers of its streams.
  for (auto& c : live) c->Close(Error("server closed"));
  // A connection that was refused or not yet admitted is untracked only by its destructor; keeping
  // these references would leave the wait below without an end.
  live.clear();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->conns.empty(); });
  lock.unlock();
  // Comes last because the connections' closing jobs, which empty conns, run on this pool.
  impl_->pool.Stop();
}

}  // namespace nvr::rtsp
