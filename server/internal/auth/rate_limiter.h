#pragma once

// Per-client token buckets for the routes that must not be hammered (login,
// first setup, network scans).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/platform/core/clock.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"
#include "server/platform/core/guard.h"

namespace nvr::auth {

class rateLimiter {
 public:
  static constexpr std::chrono::seconds kIdleTime{180};
  static constexpr std::chrono::seconds kCleanupInterval{60};

  // Buckets hold `burst` tokens and refill continuously at `rps` tokens per
  // second; a client that asked nothing for `ttl` is forgotten.
  rateLimiter(double rps, int burst, Clock& clock = Clock::Real(),
              std::chrono::nanoseconds ttl = kIdleTime);
  ~rateLimiter();  // Stop
  rateLimiter(const rateLimiter&) = delete;
  rateLimiter& operator=(const rateLimiter&) = delete;

  // Takes a token from the client's bucket: false when it had none (the caller
  // answers 429). A new client starts with a full bucket.
  bool allow(std::string_view ip);

  // Starts the idle clean-up, once a minute, until `stop` ends or Stop. A
  // forgotten client starts again with a full bucket.
  Status startCleanup(const Context& stop);
  // Ends the clean-up and waits for it. Idempotent, safe from any thread.
  void Stop();

 private:
  // The bucket is kept as the instant at which it will be full again, in whole
  // steady-clock nanoseconds (a wall-clock step neither refills nor empties
  // it): each token taken moves it one interval later. Unlike a
  // fractional token count, this gathers no rounding error, so a token is
  // back exactly one interval after it was taken.
  struct visitor {
    std::mutex mu;  // guards fullAt
    int64_t fullAt = 0;
    // Of the last request; the clean-up reads it without taking mu.
    std::atomic<int64_t> lastSeen{0};
  };
  // Clients spread over shards, so that different IPs seldom wait for each other.
  struct shard {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<visitor>> visitors;
  };
  static constexpr size_t kShards = 16;

  shard& shardOf(std::string_view ip);
  bool take(visitor& v, int64_t now);
  void sweep();

  const int64_t interval_;   // nanoseconds per token
  const int64_t tolerance_;  // how far fullAt may lie ahead when a token is taken
  const bool never_;         // a burst of 0 allows nothing
  Clock& clock_;
  const std::chrono::nanoseconds ttl_;
  std::array<shard, kShards> shards_;
  std::mutex startMu_;  // guards started_ and stop_
  bool started_ = false;
  Context stop_;
  TaskGroup task_;
};

}  // namespace nvr::auth
