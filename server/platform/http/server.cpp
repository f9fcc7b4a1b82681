#include "server/platform/http/server.h"

#include <boost/asio/post.hpp>

#include "server/platform/http/conn.h"
#include "server/platform/http/server_state.h"
#include "server/platform/net/blocking.h"

namespace nvr::http {

const Error ErrServerClosed = Error::Fixed("http: Server closed");

Server::Server(net::Runtime& rt, ServerOptions opts)
    : state_(std::make_shared<State>(rt, std::move(opts))) {}

Server::~Server() { Stop(); }

Status Server::Start() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return Fail(ErrServerClosed);
    if (s.started) return Fail("http: server already started");
    s.started = true;
  }
  if (auto st = s.Listen(); !st) return st;
  boost::system::error_code ec;
  uint16_t port = s.acceptor.local_endpoint(ec).port();
  {
    std::lock_guard lock(s.mu);
    s.port = port;
    s.cv.notify_all();
    if (s.closed) {
      s.acceptor.close(ec);
      return Fail(ErrServerClosed);
    }
  }
  boost::asio::post(s.strand, [st = state_] { st->Accept(); });
  return Ok();
}

Status Server::ListenAndServe() {
  if (auto st = Start(); !st) return st;
  std::unique_lock lock(state_->mu);
  // Once this returns, the port no longer takes connections; after Stop the
  // strand may never run again, so that ends the wait too.
  state_->cv.wait(lock,
                  [&] { return state_->closed && (state_->listenerClosed || state_->stopped); });
  return Fail(ErrServerClosed);
}

std::optional<uint16_t> Server::WaitBound(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, timeout, [&] { return state_->port.has_value(); });
  return state_->port;
}

Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    s.closed = true;
    s.shuttingDown = true;
    s.cv.notify_all();
  }
  boost::asio::post(s.strand, [st = state_] {
    boost::system::error_code ec;
    st->acceptor.close(ec);
    st->backoffTimer.cancel();
    std::lock_guard lock(st->mu);
    st->listenerClosed = true;
    st->cv.notify_all();
  });
  for (auto& c : s.LiveConns()) c->OnShutdown();
  std::unique_lock lock(s.mu);
  if (!s.cv.wait_until(lock, deadline, [&] { return s.conns.empty(); })) {
    return Fail(ErrDeadlineExceeded);
  }
  return Ok();
}

void Server::Stop() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    state_->cv.notify_all();
  }
  // Not waiting: what is still running is ended below.
  (void)Shutdown(std::chrono::steady_clock::now());
  // The acceptor's close was posted to its strand: once a task queued behind
  // it has run, the port takes no more connections. A stopped runtime fails
  // the wait at once (its sockets are closed already).
  if (!state_->rt.InIoThread()) {
    (void)net::Blocking<void>(state_->rt, state_->strand, [](auto done) { done(Ok()); });
  }
  state_->base.Cancel();
  for (auto& c : state_->LiveConns()) c->Drop();
  state_->pool.Stop();
}

}  // namespace nvr::http
