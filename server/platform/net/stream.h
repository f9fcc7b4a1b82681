#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "server/platform/core/error.h"
#include "server/platform/net/runtime.h"
#include "server/platform/net/tls_options.h"

namespace nvr::net {

// A client connection, TCP or TLS over TCP, for protocols written in a
// blocking style (RTSP). It resolves and connects on a strand of the runtime.
// Once connected, a TLS socket stays there (every call is an asynchronous
// operation that the calling thread waits for); a plain TCP socket leaves
// Asio and every call is a system call on the calling thread. Either way one
// reader and one writer may call at once. Never call it from an io thread.
class Stream {
 public:
  struct Options {
    bool tls = false;
    TlsOptions tlsOptions;
    std::chrono::milliseconds timeout{10'000};  // resolve, connect and handshake
  };

  explicit Stream(Runtime& rt);
  // Closes the socket; every call must have returned.
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // "dial tcp <host:port>: connection refused", "... i/o timeout"; TLS adds
  // SNI and checks the certificate and the host name unless insecure
  // ("tls handshake: certificate verify failed: ...").
  Status Connect(const std::string& host, uint16_t port, const Options& o);
  // Some bytes, or "read timeout", "EOF", "use of closed network connection".
  // A timeout ends the reading side for good.
  Result<size_t> Read(std::span<uint8_t> buf, std::chrono::milliseconds timeout);
  // All of `data`, or "write timeout" and others. Writers queue behind each other.
  Status Write(std::string_view data, std::chrono::milliseconds timeout);
  // Starts a write and never waits for it (a best-effort goodbye); dropped
  // while another write is in flight.
  void TryWrite(std::string_view data);
  // Waits `d`, less when the stream ends first (Interrupt, the peer's close,
  // a fault) or once `enough` bytes wait to be read; fewer bytes arriving do
  // not end the wait. For readers that let data gather before they read it.
  void Linger(std::chrono::milliseconds d, size_t enough);
  // Fails every pending and later call at once. Idempotent, non-blocking,
  // safe from any thread.
  void Interrupt();
  bool Interrupted() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace nvr::net
