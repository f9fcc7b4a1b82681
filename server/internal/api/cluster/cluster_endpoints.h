#pragma once

// The cluster routes: the membership view, adding and removing nodes, join
// tokens for clients; join and leave between nodes.

#include "server/internal/api/cluster/cluster_membership.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/api/services.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"

namespace nvr::api {

struct clusterHandlers : base {
  membershipService* svc = nullptr;
  const clusterIdentity* identity = nullptr;
  const Cluster* cls = nullptr;

  // GET /client-api/cluster: {"cluster_id", "node_count", "nodes"}.
  void clusterInfo(http::ResponseWriter& w, http::Request& r) const;
  // POST /client-api/cluster/add-node {"address", "join_token"}.
  void addNode(http::ResponseWriter& w, http::Request& r) const;
  // POST /client-api/cluster/remove-node {"node_id", "address"}.
  void removeNode(http::ResponseWriter& w, http::Request& r) const;
  // POST /client-api/cluster/join-token: {"expires_at", "token"}.
  void createJoinToken(http::ResponseWriter& w, http::Request& r) const;
  // POST /internal/cluster/join (no secret; the join token is the proof).
  void acceptJoin(http::ResponseWriter& w, http::Request& r) const;
  // POST /internal/cluster/leave.
  void leaveCluster(http::ResponseWriter& w, http::Request& r) const;

 private:
  // A membership error with its status and message, else 500.
  void clusterError(http::ResponseWriter& w, const Error& err) const;
};

}  // namespace nvr::api
