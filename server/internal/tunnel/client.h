#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>

#include "server/internal/tunnel/bridge.h"
#include "server/internal/tunnel/handler.h"
#include "server/internal/tunnel/relay_writer.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/logger/throttle.h"
#include "server/platform/core/channel.h"
#include "server/platform/core/clock.h"
#include "server/platform/core/context.h"
#include "server/platform/core/guard.h"
#include "server/platform/http/ws.h"
#include "server/platform/net/runtime.h"
#include "server/platform/net/workers.h"
#include "shared/tunnel/frame.h"

namespace nvr::tunnel {

// Relayed requests and streams running at once, all kinds together.
inline constexpr int kMaxConcurrent = 64;
// The largest relay message read; one byte more ends the connection.
inline constexpr int64_t kMaxMessage = 10 << 20;

struct ClientConfig {
  std::string RelayURL;  // ws:// or wss://
  std::string ClusterID;
  std::string NodeID;
  std::string TunnelSecret;
  bool TLSInsecure = false;
  std::string LocalAddr;      // the API's listen address
  std::string LocalRTSPAddr;  // the RTSP relay's listen address; empty: none
};

// Keeps one outbound WebSocket to the relay, reconnecting with backoff, and
// serves the requests and streams the relay carries over it.
class Client {
 public:
  Client(net::Runtime& rt, ClientConfig cfg, Handler handler, log::Logger log,
         Clock& clock = Clock::Real());
  ~Client();  // Stop
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the connection task; nothing when it runs already.
  void Start(const Context& ctx);
  // Ends the connection task, its streams and relayed requests, and waits for
  // them. Never from a relayed request's own task.
  void Stop();
  // "disabled", "connecting" or "connected".
  std::string Status() const;
  const std::string& RelayURL() const { return cfg_.RelayURL; }

 private:
  using Conn = std::shared_ptr<ws::Conn>;
  using Out = std::shared_ptr<relayWriter>;

  void run(const Context& ctx);
  nvr::Status connectAndServe(const Context& ctx);
  // `ctx` is the client's, `connCtx` ends with the connection.
  nvr::Status readLoop(const Context& ctx, const Context& connCtx, const Conn& conn,
                       const Out& out);
  void dispatch(const Context& ctx, const Context& connCtx, const Out& out, Frame f);

  void handleWSOpen(const Context& ctx, relayWriter& out, const Frame& f);
  void handleTCPOpen(const Context& ctx, relayWriter& out, const Frame& f);
  void handleWSData(const Frame& f);
  void handleTCPData(const Frame& f);
  template <class T>
  void handleClose(streamRegistry<T>& reg, const Frame& f, std::string_view kind);
  template <class T>
  void runBridge(const Context& ctx, relayWriter& out, streamRegistry<T>& reg, WaitGroup& wg,
                 uint32_t id, std::string_view kind, uint8_t openType, uint8_t closeType,
                 std::shared_ptr<bridgedStream<T>> s, std::function<nvr::Status(T&)> writeLocal,
                 const std::function<void()>& readPump);
  // Takes a slot and starts `fn` on a task (a pooled one for requests); the
  // slot, handed to `fn`, is given back and `wg` counted down once its last
  // holder lets go. False without a slot.
  bool startWithSlot(WaitGroup& wg, std::string name, std::function<void(std::shared_ptr<void>)> fn,
                     bool pooled);

  net::Runtime& rt_;
  const ClientConfig cfg_;
  const Handler handler_;
  const log::Logger log_;
  // Lines a frame of the relay causes: the relay can send any number.
  log::Throttle frameLines_;
  Clock& clock_;
  std::counting_semaphore<kMaxConcurrent> sem_{kMaxConcurrent};

  mutable std::mutex mu_;               // guards cancel_ and connected_
  std::optional<Context> cancel_;       // the connection task's context while started
  std::shared_ptr<WaitGroup> stopped_;  // done once that task has ended
  bool connected_ = false;

  streamRegistry<wsMessage> wsStreams_;
  streamRegistry<std::string> tcpStreams_;
  WaitGroup wsWg_, tcpWg_, requestWg_;

  TaskGroup runTask_;      // the connection task
  TaskGroup streamTasks_;  // stream tasks and their write pumps
  // Relayed HTTP requests: threads kept between requests, as many as slots.
  net::WorkerPool requestPool_{kMaxConcurrent, 8 << 20};
};

}  // namespace nvr::tunnel
