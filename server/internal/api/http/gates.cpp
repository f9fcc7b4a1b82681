/*
 * Wraps route handlers so that the caller's permissions are read from the request at each call,
 * while the permission a route needs is fixed when the gate is built. The two-level gate is a
 * choice between two single gates.
 */
#include "server/internal/api/http/gates.h"

#include <algorithm>
#include <utility>

#include "server/internal/api/http/request_context.h"

namespace nvr::api {

bool hasPermission(const std::vector<models::Permission>& perms, std::string_view perm) {
  return std::ranges::find(perms, perm) != perms.end();
}

http::Handler requirePerm(models::Permission perm, http::Handler next) {
  return
      [perm = std::move(perm), next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        if (!hasPermission(clientPermissions(r), perm))
          return http::WriteError(w, "forbidden", 403);
        next(w, r);
      };
}

http::Handler detailGate(models::Permission full, http::Handler fullHandler,
                         models::Permission basic, http::Handler basicHandler) {
  // The two permissions are independent: a caller holding only `full` gets 403 unless the query
  // says detail=full.
  return [fullGate = requirePerm(std::move(full), std::move(fullHandler)),
          basicGate = requirePerm(std::move(basic), std::move(basicHandler))](
             http::ResponseWriter& w, http::Request& r) {
    if (r.Query("detail") == "full") {
      fullGate(w, r);
    } else {
      basicGate(w, r);
    }
  };
}

}  // namespace nvr::api
