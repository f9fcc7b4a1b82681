#include "server/internal/api/http/health.h"

namespace nvr::api {

void healthHandlers::health(http::ResponseWriter& w, http::Request&) const {
  // A sorted map: the members go out in byte order of their names.
  nvr::json::Sorted body = {{"status", "ok"},
                            {"app", "nvr"},
                            {"node_id", nodeID.String()},
                            {"cluster_id", cluster->ClusterID()}};
  json(w, body);
}

}  // namespace nvr::api
