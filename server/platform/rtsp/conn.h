#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "server/platform/core/error.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace nvr::rtsp {

struct TlsOptions {
  std::string ca_file;    // empty: the system store
  bool insecure = false;  // skip verification; an explicit setting only
};

// One TCP (optionally TLS) connection with blocking calls bounded by
// timeouts. Plain TCP blocks in recv/send with SO_RCVTIMEO/SO_SNDTIMEO (one
// system call per read); TLS runs a non-blocking socket under poll, since one
// OpenSSL object must not be inside two calls at once. Interrupt() from any
// thread wakes every call at once (shutdown and an eventfd) and makes them
// fail; the descriptor is closed only by the destructor, after every user has
// returned, so its number cannot be reused under a reader. Reads and writes
// may run on two threads at once.
class Conn {
 public:
  Conn();
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The connect timeout is `timeout`; TLS adds SNI and verifies the peer
  // certificate and host name unless `tls.insecure`.
  Status Connect(const std::string& host, uint16_t port, bool useTls, const TlsOptions& tls,
                 std::chrono::milliseconds timeout);
  // Some bytes, or "read timeout", "EOF", or the interrupt error.
  Result<size_t> Read(std::span<uint8_t> buf, std::chrono::milliseconds timeout);
  // All of `data`, or "write timeout" and others. Writers are serialised.
  Status Write(std::string_view data, std::chrono::milliseconds timeout);
  // One attempt that never waits (best-effort TEARDOWN while closing).
  void TryWrite(std::string_view data);
  // Idempotent, non-blocking, safe from any thread.
  void Interrupt();
  bool Interrupted() const { return interrupted_.load(); }

 private:
  enum class Wait { Ready, Timeout, Interrupted, Failed };
  Wait waitFor(short events, std::chrono::steady_clock::time_point deadline);
  Status handshake(const std::string& host, const TlsOptions& tls,
                   std::chrono::steady_clock::time_point deadline);

  void setTimeout(int option, std::chrono::milliseconds timeout,
                  std::chrono::milliseconds& current);

  std::atomic<int> fd_{-1};
  int wakeFd_ = -1;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> blocking_{false};                          // plain TCP after connect
  std::chrono::milliseconds rcvTimeout_{-1}, sndTimeout_{-1};  // as last set on the socket
  SSL_CTX* sslCtx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::mutex sslMu_;    // OpenSSL objects are not safe for concurrent calls
  std::mutex writeMu_;  // one writer at a time
};

}  // namespace nvr::rtsp
