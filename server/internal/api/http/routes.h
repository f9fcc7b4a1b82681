#pragma once

// The two route tables: the node-to-node routes (behind the cluster-secret
// check) and the client routes (behind the token check), each route with its
// permission gate and, where changes are recorded, the audit wrapper.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/api/accounts/audit.h"
#include "server/internal/api/accounts/audit_endpoint.h"
#include "server/internal/api/cluster/peer_client.h"
#include "server/internal/api/http/handlers.h"
#include "server/internal/api/http/middleware.h"
#include "server/internal/api/recordings/storage_settings.h"
#include "server/platform/http/mux.h"

namespace nvr::api {

// A route as its table declares it, with its policy: the checks in front of
// the tables read it from here.
struct routeInfo {
  std::string method;
  std::string path;
  // Node-to-node: "open" (no secret) or "secret". Client: "public" (no
  // token), a permission, or "full / basic" for a detailGate.
  std::string gate;
  bool audit = false;

  // Served without the cluster secret or a token.
  bool open() const { return gate == "open" || gate == "public"; }
  bool operator==(const routeInfo&) const = default;
};

// A router with the list of what it holds.
class routeTable {
 public:
  // Throws std::invalid_argument for a pattern that conflicts with another.
  void add(routeInfo info, http::Handler h);
  const std::vector<routeInfo>& routes() const { return routes_; }
  // The paths of the open routes, whatever the method.
  pathSet openPaths() const;
  // The patterns the router holds, "METHOD /path".
  std::vector<std::string> patterns() const { return mux_->Patterns(); }
  // Shares the router: the handler stays valid after the table is gone.
  http::Handler handler() const;

 private:
  std::shared_ptr<http::Mux> mux_ = std::make_shared<http::Mux>();
  std::vector<routeInfo> routes_;
};

// The routes under "/client-api/storage/node/{nodeId}/": `local` for this
// node, else the request forwarded to the peer's node-to-node `path`. A
// `change` the peer accepts is audited here (the peer's own route is not).
http::Handler nodeStorageProxy(const handlers& h, nodeProxy& proxy, http::Handler local,
                               std::string path, const settingsChange* change = nullptr);

// What the tables need beyond the shared record: the parts only the routes
// that build their handlers here reach.
struct routeDeps {
  handlers& h;
  capture::StatusSource& capture;
  nodeProxy& proxy;
  const internalPeers& peers;
  const auditWrapper& audit;
  auditStore& auditReader;
  auth::ClientService& clientAuth;
  auth::rateLimiter& clientAuthLimiter;
  membershipService& membership;  // join, leave and join tokens
  nodeMetricsSource* metrics = nullptr;
  sys::VolumeProbe& volumes;  // the mounts disks are listed from
};

void registerInternal(routeTable& t, const routeDeps& d);
void registerClient(routeTable& t, const routeDeps& d);

}  // namespace nvr::api
