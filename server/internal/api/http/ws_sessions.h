#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/platform/http/response.h"

namespace nvr::api {

// WebSocket sessions (events, live MSE, archive playback) one user holds at
// once: a video wall of 64 tiles with its event socket and a few spare stays
// below it, a client opening sockets in a loop does not.
inline constexpr size_t kWebSocketSessionsPerUser = 80;

// Counts each user's open WebSocket sessions.
class wsSessionLimit {
 public:
  explicit wsSessionLimit(size_t perUser = kWebSocketSessionsPerUser) : perUser_(perUser) {}

  // A session of `userID` while it lives; over the limit, 429 "too many
  // WebSocket sessions" and the connection closed after it, so the refused
  // attempts hold no descriptors.
  http::Handler limit(http::Handler next);

 private:
  bool take(const std::string& userID);
  void give(const std::string& userID);

  const size_t perUser_;
  std::mutex mu_;
  std::unordered_map<std::string, size_t> open_;
};

}  // namespace nvr::api
