#pragma once

// The chain every request passes before its route: the request stage
// (request id, access log, crash recovery), the path router over the three
// areas, and the two authentication checks.

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "server/internal/auth/client_auth.h"
#include "server/pkg/logger/logger.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"

namespace nvr::api {

// How long a crash report may hold the request's task.
inline constexpr std::chrono::seconds kCrashReportWait{2};

// Waits up to the given time for pending error reports to be sent.
using reportFlushFunc = std::function<void(std::chrono::milliseconds)>;

// Outermost: the request id (the client's "X-Request-ID" when not empty,
// else a new UUID) on the response and the request, the access log around
// everything, and recovery from a handler crash: the record "panic
// recovered", a wait for the error report, and 500 "internal error" when
// nothing was written yet. An abort still reaches the server.
http::Handler requestMiddleware(log::Logger log, http::Handler next,
                                reportFlushFunc flushReports = {});

// "/health" and "/internal/..." to `internal`, "/client-api/..." to `client`,
// anything else 404 "404 page not found".
http::Handler pathRouter(http::Handler internal, http::Handler client);

// The paths a route table serves without a caller check (see
// routeTable::openPaths).
using pathSet = std::set<std::string, std::less<>>;

// The current cluster secret; read at every request, so a join or a leave
// takes effect at once.
using secretFunc = std::function<std::string()>;

// Open paths pass; otherwise "X-Cluster-Secret" must equal the secret
// (compared in constant time): 403 "forbidden", or 403 "forbidden: cluster
// secret not configured" when this node has none. A secret that passes
// proves the connection (503 "too many connections" with Retry-After when it
// finds no proven place).
http::Handler internalAuthMiddleware(secretFunc secret, pathSet open, http::Handler next);

// The token of a request: after "Bearer " (exactly) in "Authorization", even
// when empty; else the query parameter "token"; else "".
std::string extractBearer(const http::Request& r);

// Whether the request carries a client token or the cluster secret (valid or
// not): one without either may reach only the open routes.
bool carriesCredentials(const http::Request& r);

// Public paths pass; otherwise a valid access token puts the caller's
// identity on the request. A check that could not be made (the store failed)
// is 503 "internal error", logged to `log`, and the token stays good; a check
// cut short by the client going away is kClientClosedRequest, one cut short
// by the node stopping kShuttingDown, both logged at debug level (as the
// reply helpers do); anything else is 401 "unauthorized". A valid token
// proves the connection, as the secret does.
http::Handler clientAuthMiddleware(log::Logger log, auth::ClientService& tokens, pathSet open,
                                   http::Handler next);

// A request relayed by the remote-access tunnel is marked by the tunnel's own
// serving path, never by a header: a direct client can send any header, so
// an incoming "X-Forwarded-Via" means nothing.
void markRelayedByTunnel(http::Request& r);
bool viaTunnel(http::Request& r);

}  // namespace nvr::api
