#pragma once

// The permission gates of the client routes. A caller's permissions come
// from its access token, put on the request by the token check.

#include <string_view>
#include <vector>

#include "server/pkg/models/user.h"
#include "server/platform/http/response.h"

namespace nvr::api {

// Exact, case-sensitive.
bool hasPermission(const std::vector<models::Permission>& perms, std::string_view perm);

// Runs `next` for a caller holding `perm`; otherwise 403 "forbidden" and
// nothing else runs.
http::Handler requirePerm(models::Permission perm, http::Handler next);

// With the query parameter "detail" exactly "full": requirePerm(full,
// fullHandler); otherwise requirePerm(basic, basicHandler). A caller asking
// for the full detail without its permission gets 403, never the basic view.
http::Handler detailGate(models::Permission full, http::Handler fullHandler,
                         models::Permission basic, http::Handler basicHandler);

}  // namespace nvr::api
