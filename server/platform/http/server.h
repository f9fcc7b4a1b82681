#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/platform/core/error.h"
#include "server/platform/http/response.h"
#include "server/platform/net/descriptor_budget.h"
#include "server/platform/net/runtime.h"

namespace nvr::http {

// "http: Server closed": what ListenAndServe returns after Shutdown.
extern const Error ErrServerClosed;

struct ServerOptions {
  // ":8090" or "" = every interface (dual stack); "host:port" binds that address.
  std::string addr;
  Handler handler;
  // Server-side faults ("http: panic serving <remote>: ..."); stderr when unset.
  std::function<void(std::string_view)> errorLog;
  size_t max_handlers = 4096;
  // A longer head is answered 431.
  size_t header_limit = 64 << 10;
  // The whole request head, from its first byte (on a new connection, from
  // the accept); a head not read by then closes the connection.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(20)};
  // The wait for the next request on a kept-alive connection.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // Each read of a request body, the server's own read before the handler
  // runs included.
  std::chrono::milliseconds body_read_timeout{std::chrono::seconds(30)};
  // Each write of a reply whose handler set no write deadline of its own
  // (zero: none), so that a client that stops reading gives its connection
  // back whatever it asked for.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  // The head and the body's read-ahead together, from the head's start: a
  // request not ready for its handler by then closes the connection, however
  // slowly its bytes keep coming.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // With a budget, every connection takes a place in it from its accept until
  // it closes (a hijacked one hands its place to the new owner); a connection
  // the budget refuses is answered 503 with Retry-After and closed. A
  // connection is proven once a handler's check accepts who sent a request
  // of it (Request::ProveSender); a request being served, or a proven
  // client's request being read, never gives way.
  std::shared_ptr<net::DescriptorBudget> budget;
  // The wait for the next request on a kept-alive connection that nothing
  // has proven, with a budget: it holds a place strangers share.
  std::chrono::milliseconds unproven_idle_timeout{std::chrono::seconds(5)};
  // With a limit, `anonymous` requests (those carrying no credentials) of one
  // client address in flight at once are at most this many; more are
  // answered 429 without reaching the handler. `anonymous` runs on an io
  // thread: it must only look at the request's head.
  size_t max_anonymous_per_client = 0;
  std::function<bool(const Request&)> anonymous;
};

// An HTTP/1.1 server: sockets on the runtime's io threads, every request's
// handler on a worker thread of its own with a blocking Request/ResponseWriter.
// A slow client costs no handler: the head and the first 64 KiB of a body are
// read before the handler runs, within their time limits. Constructing it
// does no I/O.
class Server {
 public:
  Server(net::Runtime& rt, ServerOptions opts);
  // Stop().
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts accepting; a bind failure is its error. Once only.
  Status Start();
  // Start, then serves until Shutdown; then returns ErrServerClosed.
  Status ListenAndServe();
  // Closes the listener and the idle connections at once, answers those
  // holding part of a request 503 "node is shutting down" with "Connection:
  // close", lets the requests in flight finish with "Connection: close" and
  // waits for them until `deadline`
  // ("context deadline exceeded" then; they are not killed). Hijacked
  // connections are not waited for.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);
  // The bound port, once listening (tests listen on ":0").
  std::optional<uint16_t> WaitBound(std::chrono::milliseconds timeout);
  // Closes every connection, cancels the running requests' contexts and waits
  // for their handlers (hijacked ones too) to return. Idempotent, from any
  // thread but a handler's own.
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace nvr::http
