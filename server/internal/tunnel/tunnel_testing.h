/*
 * Runs real loopback servers whose handlers work on their own threads, while the test drives and
 * inspects them through locked or atomic state. FakeRelay accepts the node's WebSocket, queues the
 * frames it decodes and sends frames back. LocalAPI and EchoServer stand at the far end of relayed
 * streams, answering requests and echoing bytes. Their counters let a test wait for a state with
 * WaitFor() instead of sleeping for a guessed time.
 */
#pragma once

// The tunnel's surroundings for tests and benchmarks, on loopback: a relay
// of our own, the node's API and a TCP echo server in place of the RTSP relay.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/platform/core/channel.h"
#include "server/platform/http/testing.h"
#include "server/platform/http/ws.h"
#include "shared/tunnel/frame.h"
#include "test/support/loopback.h"

namespace nvr::tunnel::testing {

using namespace std::chrono_literals;

// Polls `done` on the calling thread every 10 ms. The predicate is tried before the deadline is
// checked, so it runs at least once even with a zero timeout.
template <class F>
bool WaitFor(F done, std::chrono::seconds timeout = 30s) {
  for (auto until = std::chrono::steady_clock::now() + timeout; !done();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The server thread in serve() feeds frames_, and the test takes from it. NextOf() moves frames it
// passes over into held_, which Next() does not look at, so mixing the two can leave earlier
// frames behind.
class FakeRelay {
 public:
  FakeRelay() : srv_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {}

  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(srv_.Port()) + "/tunnel"; }
  // Non-zero: refuse the node's upgrade with this status.
  void Refuse(int status) { refuse_ = status; }
  int Connections() const { return connections_; }
  bool Connected() const {
    std::lock_guard lock(mu_);
    return conn_ != nullptr;
  }
  http::Headers Handshake() const {
    std::lock_guard lock(mu_);
    return handshake_;
  }

  // Sends bytes as they are, so a test can also send a message that is not a valid frame. False
  // when no node is connected or the write fails.
  bool SendRaw(std::string_view msg) {
    std::shared_ptr<ws::Conn> c;
    {
      // The pointer is copied so that mu_ is free during the write, while the copy keeps the
      // connection alive if serve() resets conn_.
      std::lock_guard lock(mu_);
      c = conn_;
    }
    std::lock_guard lock(writeMu_);
    return c && c->Write(ws::MessageType::Binary, std::as_bytes(std::span(msg)));
  }
  bool Send(const Frame& f) { return SendRaw(EncodeFrame(f)); }
  // Ends the current connection without a closing handshake.
  void Drop() {
    std::lock_guard lock(mu_);
    if (conn_) conn_->Close();
  }

  // The node's next frame; nothing after 30 s.
  std::optional<Frame> Next() {
    auto f = frames_.RecvFor(Context(), 30s);
    if (!f) return std::nullopt;
    return *f;
  }
  // Frames until one of `type` for `id` arrives; the others are kept.
  std::optional<Frame> NextOf(uint8_t type, uint32_t id) {
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until;) {
      {
        // Held frames are searched first, oldest first, and the lock ends with this block so that
        // serve() is not kept waiting during the receive below.
        std::lock_guard lock(mu_);
        for (auto it = held_.begin(); it != held_.end(); ++it) {
          if (it->Type == type && it->StreamID == id) {
            Frame f = std::move(*it);
            held_.erase(it);
            return f;
          }
        }
      }
      // A short wait, so the deadline and held_ are looked at again about every 50 ms.
      auto f = frames_.RecvFor(Context(), 50ms);
      if (f) {
        std::lock_guard lock(mu_);
        held_.push_back(std::move(*f));
      }
    }
    return std::nullopt;
  }
  // Every frame received and not yet taken.
  std::vector<Frame> Held() {
    std::lock_guard lock(mu_);
    while (auto f = frames_.TryRecv()) held_.push_back(std::move(*f));
    // A copy: the frames stay in held_, where NextOf() can still find them.
    return held_;
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    // Refused before the upgrade, so the node gets a plain HTTP error and Connections() does not
    // change.
    if (refuse_ != 0) return http::WriteError(w, "refused", refuse_);
    auto c = ws::Upgrade(w, r, {.read_limit = 128 << 20});
    if (!c) return;
    {
      // Both are set under one lock: once Connected() is true, Handshake() has that connection's
      // headers.
      std::lock_guard lock(mu_);
      handshake_ = r.HeaderMap();
      conn_ = *c;
    }
    // Counted after conn_ is set, so a test that sees the new count can send at once.
    ++connections_;
    for (;;) {
      auto m = (*c)->Read();
      if (!m) break;
      // A message that does not decode is skipped and reading goes on.
      if (auto f = DecodeFrame(m->data)) (void)frames_.TrySend(std::move(*f));
    }
    (*c)->Close();
    std::lock_guard lock(mu_);
    // A reconnecting node may already have replaced conn_; only this handler's own connection is
    // cleared.
    if (conn_ == *c) conn_.reset();
  }

  std::atomic<int> refuse_ = 0;
  std::atomic<int> connections_ = 0;
  mutable std::mutex mu_;  // guards conn_, handshake_, held_
  std::mutex writeMu_;
  std::shared_ptr<ws::Conn> conn_;
  http::Headers handshake_;
  std::vector<Frame> held_;
  Channel<Frame> frames_{1 << 16};
  http::testing::TestServer srv_;  // last: its handler uses the members above
};

// The node's API as the tunnel reaches it: in memory through the handler,
// and over loopback for WebSocket streams.
class LocalAPI {
 public:
  LocalAPI() : srv_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {}
  std::string Addr() const { return ":" + std::to_string(srv_.Port()); }
  http::Handler Chain() {
    return [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); };
  }
  void Release() { gate_.Cancel(); }
  std::atomic<int> blocked = 0;
  std::atomic<int> internalHits = 0;
  std::mutex mu;
  std::string wsTarget;  // path?query of the last WebSocket
  http::Headers wsHeaders;

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    if (r.Path() == "/health") return (void)http::WriteString(w, "ok");
    if (r.Path() == "/client-api/echo") {
      // A body that cannot be read within 1 MiB is answered with "?", as in "POST:?".
      auto body = http::ReadAll(r.Body(), 1 << 20);
      return (void)http::WriteString(w, std::string(r.Method()) + ":" + body.value_or("?"));
    }
    if (r.Path() == "/client-api/block") {
      // Counted before the wait, so a test can tell that requests are inside the handler before it
      // calls Release().
      ++blocked;
      gate_.Wait();
      return (void)http::WriteString(w, "released");
    }
    if (r.Path() == "/client-api/ws") {
      {
        // Recorded before the upgrade, so the values are there once the client's handshake
        // completes.
        std::lock_guard lock(mu);
        wsTarget = r.Path() + "?" + std::string(r.RawQuery());
        wsHeaders = r.HeaderMap();
      }
      auto c = ws::Upgrade(w, r);
      if (!c) return;
      while (auto m = (*c)->Read()) {
        if (!(*c)->Write(m->type, std::as_bytes(std::span(m->data)))) break;
      }
      return (*c)->Close();
    }
    // Still answered with 404; the count shows whether a relayed request got as far as the API.
    if (r.Path().starts_with("/internal/")) ++internalHits;
    http::NotFound(w, r);
  }

  // Declared before srv_, so it outlives the server whose handlers wait on it.
  Context gate_ = Context().WithCancel();
  http::testing::TestServer srv_;
};

// Echoes every TCP connection's bytes; counts the open ones.
class EchoServer {
 public:
  EchoServer() {
    accept_ = std::thread([this] {
      for (int fd; (fd = listener_.Accept()) >= 0;) {
        // Counted before the connection's thread starts, so that thread's decrement cannot come
        // first.
        ++open;
        std::lock_guard lock(mu_);
        fds_.push_back(fd);
        conns_.emplace_back([this, fd] {
          char buf[16384];
          for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
            if (::write(fd, buf, static_cast<size_t>(n)) != n) break;
          }
          --open;
        });
      }
    });
  }
  ~EchoServer() {
    // The accept thread is ended first, so no connection is added while the rest are taken down.
    listener_.Close();
    accept_.join();
    std::lock_guard lock(mu_);
    // Shutdown wakes threads blocked in read(). Descriptors are closed only after the joins, so no
    // thread can use a number that has been reused.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : conns_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(listener_.Port()); }
  std::atomic<int> open = 0;

 private:
  testsupport::LoopbackListener listener_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::list<std::thread> conns_;
  std::thread accept_;
};

}  // namespace nvr::tunnel::testing
