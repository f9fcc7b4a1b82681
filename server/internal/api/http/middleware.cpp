#include "server/internal/api/http/middleware.h"

#include <utility>

#include "server/internal/api/http/access_log.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/api/http/request_context.h"
#include "server/internal/auth/jwt.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/core/crypto.h"
#include "server/platform/core/guard.h"

namespace nvr::api {

namespace {

constexpr contextKey kRelayedKey{"relayed_by_tunnel"};

constexpr std::string_view kBearerPrefix = "Bearer ";

// A token the client must replace. Any other failure of the check (a store
// that cannot read the user) says nothing about the token, so the client
// must not be logged out.
bool tokenRefused(const Error& err) {
  return Is(err, auth::ErrInvalidToken) || Is(err, auth::ErrTokenExpired) ||
         Is(err, auth::ErrUserDisabled);
}

// Runs `next`; a crash other than an abort is logged, reported and answered
// with 500 when nothing was written yet, and the request ends normally.
void recoverCrash(const log::Logger& reqLog, const reportFlushFunc& flushReports,
                  http::ResponseWriter& w, http::Request& r, const http::Handler& next) {
  try {
    next(w, r);
  } catch (const http::AbortResponse&) {
    throw;
  } catch (...) {
    FaultInfo fault = CurrentFault();
    // An error record is also an error report (the logger's reporting bridge);
    // the request's task waits a little for it to leave.
    reqLog.Error("panic recovered",
                 {{"panic", fault.panic}, {"method", r.Method()}, {"path", r.Path()}});
    if (flushReports) flushReports(kCrashReportWait);
    if (!w.Wrote()) http::WriteError(w, "internal error", 500);
  }
}

// The check accepted the caller, but its connection found no proven place:
// the request is refused at its start, and the client knows it did not run.
void refuseForNoRoom(http::ResponseWriter& w) {
  w.Header().Set("Retry-After", "1");
  http::WriteError(w, "too many connections", 503);
}

}  // namespace

http::Handler requestMiddleware(log::Logger log, http::Handler next, reportFlushFunc flushReports) {
  return
      [log = std::move(log), next = std::move(next), flushReports = std::move(flushReports),
       unavailable = std::make_shared<log::Throttle>()](http::ResponseWriter& w, http::Request& r) {
        std::string id = r.Header("X-Request-ID");
        if (id.empty()) id = models::UUID::New().String();
        w.Header().Set("X-Request-ID", id);
        setRequestID(r, id);
        // Only the crash record and the access entry carry the request id.
        log::Logger reqLog = log.With({{"request_id", id}});
        serveWithAccessLog(
            reqLog, w, r,
            [&](http::ResponseWriter& rw, http::Request& rr) {
              recoverCrash(reqLog, flushReports, rw, rr, next);
            },
            unavailable.get());
      };
}

http::Handler pathRouter(http::Handler internal, http::Handler client) {
  return [internal = std::move(internal), client = std::move(client)](http::ResponseWriter& w,
                                                                      http::Request& r) {
    const std::string& path = r.Path();
    if (path == "/health" || path.starts_with("/internal/")) {
      internal(w, r);
    } else if (path.starts_with("/client-api/")) {
      client(w, r);
    } else {
      http::NotFound(w, r);
    }
  };
}

http::Handler internalAuthMiddleware(secretFunc secret, pathSet open, http::Handler next) {
  return [secret = std::move(secret), open = std::move(open), next = std::move(next)](
             http::ResponseWriter& w, http::Request& r) {
    if (open.contains(r.Path())) return next(w, r);
    std::string want = secret();
    if (want.empty()) return http::WriteError(w, "forbidden: cluster secret not configured", 403);
    if (!ConstantTimeEqual(r.Header("X-Cluster-Secret"), want)) {
      return http::WriteError(w, "forbidden", 403);
    }
    if (!r.ProveSender()) return refuseForNoRoom(w);
    next(w, r);
  };
}

std::string extractBearer(const http::Request& r) {
  std::string header = r.Header("Authorization");
  if (header.starts_with(kBearerPrefix)) return header.substr(kBearerPrefix.size());
  return r.Query("token");
}

bool carriesCredentials(const http::Request& r) {
  return !extractBearer(r).empty() || r.HeaderMap().Has("X-Cluster-Secret");
}

http::Handler clientAuthMiddleware(log::Logger log, auth::ClientService& tokens, pathSet open,
                                   http::Handler next) {
  return [replies = base{std::move(log)}, &tokens, open = std::move(open), next = std::move(next)](
             http::ResponseWriter& w, http::Request& r) {
    if (open.contains(r.Path())) return next(w, r);
    std::string token = extractBearer(r);
    if (token.empty()) return http::WriteError(w, "unauthorized", 401);
    Result<auth::ClientClaims> claims = tokens.ValidateToken(r.Ctx(), token);
    if (!claims && !tokenRefused(claims.error())) {
      return replies.error(w, Wrap("validate token", claims.error()), 503);
    }
    if (!claims || claims->TokenType != auth::kTokenTypeAccess) {
      return http::WriteError(w, "unauthorized", 401);
    }
    if (!r.ProveSender()) return refuseForNoRoom(w);
    setClientIdentity(r, clientIdentity{.UserID = std::move(claims->UserID),
                                        .Login = std::move(claims->Login),
                                        .GroupID = std::move(claims->GroupID),
                                        .Permissions = std::move(claims->Permissions),
                                        .CameraGroupIDs = std::move(claims->CameraGroupIDs)});
    next(w, r);
  };
}

void markRelayedByTunnel(http::Request& r) { r.Attrs().Set(&kRelayedKey, true); }

bool viaTunnel(http::Request& r) { return r.Attrs().Get<bool>(&kRelayedKey) != nullptr; }

}  // namespace nvr::api
