#pragma once

// Join tokens: proof that this node's administrator invited the node that
// asks this one to join its cluster. Kept in memory only; each is single use
// and valid for 15 minutes. An expired one is remembered for a day, so that
// it is told apart from a mistyped one.

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "server/platform/core/clock.h"
#include "server/platform/core/time.h"

namespace nvr::api {

class joinTokens {
 public:
  static constexpr std::chrono::minutes kValidity{15};
  static constexpr std::chrono::hours kRemembered{24};
  static constexpr size_t kLength = 32;

  enum class verdict { valid, expired, unknown };

  explicit joinTokens(Clock& clock = Clock::Real()) : clock_(clock) {}

  struct issued {
    std::string token;
    Time expiresAt;
  };
  issued create();
  // valid once for a token that was issued and has not expired; it is used
  // up then. A used token is unknown.
  verdict consume(const std::string& token);

 private:
  Clock& clock_;
  std::mutex mu_;                       // guards tokens_
  std::map<std::string, Time> tokens_;  // token -> expiry
};

}  // namespace nvr::api
