#include "server/internal/api/http/ws_sessions.h"

#include "server/internal/api/http/reply.h"
#include "server/internal/api/http/request_context.h"

namespace nvr::api {

http::Handler wsSessionLimit::limit(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const std::string user = clientUserID(r);
    if (!take(user)) {
      w.Header().Set("Connection", "close");
      return http::WriteError(w, "too many WebSocket sessions", 429);
    }
    struct slot {
      wsSessionLimit& l;
      const std::string& user;
      ~slot() { l.give(user); }
    } held{*this, user};
    next(w, r);
  };
}

bool wsSessionLimit::take(const std::string& userID) {
  std::lock_guard lock(mu_);
  size_t& n = open_[userID];
  if (n >= perUser_) return false;
  ++n;
  return true;
}

void wsSessionLimit::give(const std::string& userID) {
  std::lock_guard lock(mu_);
  auto it = open_.find(userID);
  if (it != open_.end() && --it->second == 0) open_.erase(it);
}

}  // namespace nvr::api
