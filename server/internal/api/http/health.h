#pragma once

// GET /health: the identity probe of other nodes and of the tray program.

#include "server/internal/api/cluster/cluster_identity.h"
#include "server/internal/api/http/reply.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"

namespace nvr::api {

struct healthHandlers : base {
  models::UUID nodeID;
  const clusterIdentity* cluster = nullptr;

  // 200 {"app":"nvr","cluster_id":...,"node_id":...,"status":"ok"}; the
  // cluster id is read at each request, so a join shows at once.
  void health(http::ResponseWriter& w, http::Request& r) const;
};

}  // namespace nvr::api
