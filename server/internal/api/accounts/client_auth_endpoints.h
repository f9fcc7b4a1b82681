#pragma once

// The five open routes of client authentication: setup status, first setup,
// login, refresh and logout. The refresh token travels only in an HttpOnly
// cookie; the reply body carries the access token.

#include <mutex>
#include <string_view>

#include "server/internal/api/http/reply.h"
#include "server/internal/api/push/event_bus.h"
#include "server/internal/auth/client_auth.h"
#include "server/internal/auth/rate_limiter.h"
#include "server/internal/storage/users.h"
#include "server/platform/core/clock.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"

namespace nvr::api {

inline constexpr std::string_view kRefreshCookie = "nvr_client_refresh";

// The status a failed token operation is answered with: 401, 403, else 500.
int clientAuthErrorCode(const Error& err);

void setClientRefreshCookie(http::ResponseWriter& w, const http::Request& r,
                            std::string_view refreshToken);
void clearClientRefreshCookie(http::ResponseWriter& w, const http::Request& r);

class clientAuthHandlers : public base {
 public:
  // `limiter` is shared by setup and login, keyed by client IP.
  clientAuthHandlers(base b, auth::ClientService& tokens, storage::AccountStore& users,
                     storage::GroupStore& groups, EventBus& eb, auth::rateLimiter& limiter,
                     Clock& clock = Clock::Real());

  void clientAuthStatus(http::ResponseWriter& w, http::Request& r);
  void clientAuthSetup(http::ResponseWriter& w, http::Request& r);
  void clientAuthLogin(http::ResponseWriter& w, http::Request& r);
  void clientAuthRefresh(http::ResponseWriter& w, http::Request& r);
  void clientAuthLogout(http::ResponseWriter& w, http::Request& r);

 private:
  // The administrators' group for the first account: the existing one with
  // its permissions restored, else a new one. Answers the request on failure.
  std::optional<models::Group> setupGroup(http::ResponseWriter& w, const http::Request& r,
                                          Time now);

  auth::ClientService& tokens_;
  storage::AccountStore& users_;
  storage::GroupStore& groups_;
  EventBus& eb_;
  auth::rateLimiter& limiter_;
  Clock& clock_;
  // Two setups at once would both find no account; one waits for the other.
  std::mutex setupMu_;
};

}  // namespace nvr::api
