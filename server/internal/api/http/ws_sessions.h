#pragma once

#include <memory>
#include <string_view>

#include "server/pkg/logger/logger.h"
#include "server/pkg/sessions/live_sessions.h"
#include "server/platform/http/response.h"

namespace nvr::api {

// The seconds a client refused for the node's bound of live sessions is asked
// to wait before it tries again.
inline constexpr std::string_view kLiveSessionsRetryAfter = "5";

// WebSocket sessions (events, live MSE, archive playback) are long-lived:
// each holds one place of the node's live sessions while it lives.
class wsSessionLimit {
 public:
  wsSessionLimit(std::shared_ptr<sessions::LiveSessions> live, log::Logger log)
      : live_(std::move(live)), log_(std::move(log)) {}

  // A session of the request's user while it lives; refused before the
  // upgrade, with the connection closed after the reply so that refused
  // attempts hold no descriptors: over the user's part 429 "too many
  // WebSocket sessions", over the node's bound 503 with the reason (logged).
  http::Handler limit(http::Handler next);

 private:
  std::shared_ptr<sessions::LiveSessions> live_;
  log::Logger log_;
};

// A live session refused by a bound: 429 for the user's part, else 503 with
// Retry-After; the reason is the reply's text and, for the node's bound, a
// warning "live session refused".
void refuseLiveSession(http::ResponseWriter& w, const log::Logger& log, std::string_view userID,
                       const Error& why);

}  // namespace nvr::api
