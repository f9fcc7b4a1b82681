#pragma once

// Internal to the HTTP server's .cpp files (it pulls in Asio).

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/platform/core/context.h"
#include "server/platform/http/server.h"
#include "server/platform/net/workers.h"

namespace nvr::http {

namespace detail {
class Conn;

#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kHandlerStack = 8 << 20;  // ASan frames are several times larger
#else
inline constexpr size_t kHandlerStack = 1 << 20;
#endif
}  // namespace detail

// What the listener, the connections and the public Server share.
struct Server::State : std::enable_shared_from_this<Server::State> {
  State(net::Runtime& r, ServerOptions o);

  void LogError(std::string_view msg);

  // Listening (listener.cpp): binds and listens, then accepts on the strand.
  Status Listen();
  void Accept();

  // A slot for an anonymous request of the client address `host`; false when
  // it has max_anonymous_per_client of them in flight already.
  bool TakeAnonymousSlot(const std::string& host);
  void ReleaseAnonymousSlot(const std::string& host);

  // Tracks a connection just accepted, with its place in the budget; false
  // when the budget has no room for it.
  bool Admit(const std::shared_ptr<detail::Conn>& c);
  // Counts a refused connection that lingers after its answer (its end gives
  // the count back); false past the bound.
  bool TakeRefusal();
  // A closed connection, or one whose socket has another owner now.
  void Untrack(detail::Conn* c);
  std::vector<std::shared_ptr<detail::Conn>> LiveConns();

  net::Runtime& rt;
  ServerOptions opts;
  Context base;  // parent of every request context
  net::WorkerPool pool;
  boost::asio::strand<boost::asio::io_context::executor_type> strand;  // the acceptor's
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::steady_timer backoffTimer;
  std::chrono::milliseconds backoff{0};
  std::atomic<bool> shuttingDown{false};
  std::atomic<size_t> refusing{0};  // refused connections lingering

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool listenerClosed = false;  // set on the strand once the acceptor is closed
  bool started = false;
  bool stopped = false;
  std::optional<uint16_t> port;
  std::unordered_map<detail::Conn*, std::weak_ptr<detail::Conn>> conns;

  std::mutex anonymousMu;
  std::unordered_map<std::string, size_t> anonymousInFlight;  // by client address
};

}  // namespace nvr::http
