#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "server/platform/core/context.h"
#include "server/platform/core/error.h"
#include "server/platform/http/headers.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"
#include "server/platform/net/runtime.h"
#include "server/platform/net/tls_options.h"

namespace nvr::ws {

enum class MessageType : uint8_t { Text = 1, Binary = 2 };

struct Message {
  MessageType type = MessageType::Text;
  std::string data;
};

// Payload of the Dial error when the server refused the upgrade.
struct HandshakeError {
  int status = 0;
};

// Payload of the Read error when the peer sent a close frame.
struct CloseError {
  uint16_t code = 0;
  std::string reason;
};

using SteadyTime = std::chrono::steady_clock::time_point;

// A WebSocket connection, safe for one reader thread and one writer thread at
// once (control frames go from the writer side). Every operation runs
// asynchronously on the connection's strand; the calls block until it ends.
class Conn : public net::Closable {
 public:
  // Fails on a close frame (CloseError payload), a deadline ("i/o timeout"),
  // a message over the read limit (after sending close 1009) and I/O errors.
  virtual Result<Message> Read() = 0;
  virtual void SetReadLimit(int64_t bytes) = 0;
  // {} = none. Re-arms a pending read, so a pong handler may extend it.
  virtual void SetReadDeadline(SteadyTime t) = 0;
  // Run on the reader side while a Read is pending; they must not block.
  virtual void SetPongHandler(std::function<void(std::string_view)> fn) = 0;
  virtual void SetPingHandler(std::function<void(std::string_view)> fn) = 0;

  virtual Status Write(MessageType type, std::span<const std::byte> data) = 0;
  Status WriteText(std::string_view s) {
    return Write(MessageType::Text, std::as_bytes(std::span(s)));
  }
  virtual void SetWriteDeadline(SteadyTime t) = 0;
  virtual Status WritePing(std::string_view payload, SteadyTime deadline) = 0;
  // The closing handshake: sends the close frame (code 0: one without payload)
  // and waits for the peer's until the deadline (1 s when none is given). A
  // peer that has not answered within 1 s is sent the end of the stream, so it
  // still reads everything before the close frame, the frame included.
  virtual Status WriteClose(uint16_t code, std::string_view reason, SteadyTime deadline) = 0;
  // TCP close at once, without a closing handshake; any thread; idempotent.
  void Close() override = 0;
  virtual std::string RemoteAddr() const = 0;
};

struct UpgradeOptions {
  int64_t read_limit = 1 << 20;
};

// Answers 400 itself when the request is no WebSocket upgrade. The connection
// leaves the HTTP server and is registered with the runtime.
Result<std::shared_ptr<Conn>> Upgrade(http::ResponseWriter& w, http::Request& r,
                                      UpgradeOptions opts = {});

struct DialOptions {
  std::chrono::milliseconds handshake_timeout{10'000};  // dial, TLS and upgrade together
  net::TlsOptions tls;
  int64_t read_limit = 16 << 20;
};

// ws:// or wss:// (TLS with SNI and host-name verification); never through a proxy.
Result<std::shared_ptr<Conn>> Dial(net::Runtime& rt, const Context& ctx, std::string_view url,
                                   const http::Headers& headers, DialOptions opts = {});

}  // namespace nvr::ws
