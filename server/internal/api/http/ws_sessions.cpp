/*
 * Runs a handler only while it holds a place among the shared live sessions, and turns a refused
 * place into an HTTP reply. The helper for refusals also stands alone, for callers that take their
 * place elsewhere.
 */
#include "server/internal/api/http/ws_sessions.h"

#include "server/internal/api/http/reply.h"
#include "server/internal/api/http/request_context.h"
#include "server/internal/auth/client_ip.h"

namespace nvr::api {

http::Handler wsSessionLimit::limit(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const std::string user = clientUserID(r);
    // held stays in scope while next runs, so the place lasts as long as the session. Discarding
    // it earlier would leave running sessions uncounted.
    auto held = live_->Take(user, std::string(auth::clientIP(r.RemoteAddr())), 1);
    if (!held) {
      w.Header().Set("Connection", "close");
      if (held.error().Is(sessions::ErrUserFull)) {
        return http::WriteError(w, "too many WebSocket sessions", 429);
      }
      return refuseLiveSession(w, log_, user, held.error());
    }
    next(w, r);
  };
}

void refuseLiveSession(http::ResponseWriter& w, const log::Logger& log, std::string_view userID,
                       const Error& why) {
  if (why.Is(sessions::ErrUserFull)) return http::WriteError(w, why.Message(), 429);
  log.Warn("live session refused", {{"user_id", userID}, {"err", why}});
  w.Header().Set("Retry-After", std::string(kLiveSessionsRetryAfter));
  http::WriteError(w, why.Message(), 503);
}

}  // namespace nvr::api
