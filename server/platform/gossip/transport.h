#pragma once

#include <functional>
#include <memory>

#include "server/platform/core/error.h"
#include "server/platform/gossip/types.h"

namespace nvr::gossip {

// A byte stream for one push-pull exchange. Callbacks run on the transport's
// threads; after Close every pending and later call fails.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Endpoint Remote() const = 0;
  virtual void ReadExactly(size_t n, std::function<void(Result<Bytes>)> done) = 0;
  virtual void Write(Bytes data, std::function<void(Status)> done) = 0;
  virtual void Close() = 0;
};
using StreamPtr = std::shared_ptr<Stream>;

// Datagrams and streams between gossip endpoints: real UDP and TCP, or the
// simulator's in-memory network.
class Transport {
 public:
  virtual ~Transport() = default;
  // The bound endpoint (a wildcard address when bound to one).
  virtual Endpoint Local() const = 0;
  virtual void SendPacket(const Endpoint& to, Bytes datagram) = 0;  // best effort
  virtual void OnPacket(std::function<void(const Endpoint& from, Bytes, TimePoint)> fn) = 0;
  virtual void DialStream(const Endpoint& to, Duration timeout,
                          std::function<void(Result<StreamPtr>)> done) = 0;
  virtual void OnStream(std::function<void(StreamPtr)> fn) = 0;
  // Closes the sockets; no handler runs after it returns.
  virtual void Shutdown() = 0;
};

// Time and the one sequence the protocol state runs in: real time on a strand
// of the network runtime, or the simulator's virtual time on one thread.
// (nvr::Clock tells time and sleeps; this one also schedules, which the
// single-threaded simulator needs.)
class Clock {
 public:
  using TimerId = uint64_t;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Runs fn in the sequence after d; Cancel before it ran keeps it from running.
  virtual TimerId After(Duration d, std::function<void()> fn) = 0;
  virtual void Cancel(TimerId id) = 0;
  // Runs fn in the sequence soon.
  virtual void Post(std::function<void()> fn) = 0;
  // Runs fn in the sequence and returns after it ran.
  virtual void Run(std::function<void()> fn) = 0;
};

}  // namespace nvr::gossip
