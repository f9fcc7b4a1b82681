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
  size_t header_limit = 1 << 20;
};

// An HTTP/1.1 server: sockets on the runtime's io threads, every request's
// handler on a worker thread of its own with a blocking Request/ResponseWriter.
// The server sets no read, write or idle time limits. Constructing it does no
// I/O.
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
  // Closes the listener and the idle connections at once, lets the requests in
  // flight finish with "Connection: close" and waits for them until `deadline`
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
