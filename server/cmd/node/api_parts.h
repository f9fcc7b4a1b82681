#pragma once

// The parts the API's route handlers share, as the node builds them from its
// services before the API server: the WebSocket hub, the camera-group
// membership cache, the event bus (listening for the events the cluster
// applies), the camera service, the cluster identity and membership with
// their node-to-node clients, the audit log, the peers and the node proxy.

#include <memory>
#include <string>
#include <vector>

#include "server/internal/api/accounts/audit.h"
#include "server/internal/api/accounts/audit_endpoint.h"
#include "server/internal/api/cameras/camera_group_cache.h"
#include "server/internal/api/cameras/camera_service.h"
#include "server/internal/api/cluster/cluster_identity.h"
#include "server/internal/api/cluster/cluster_membership.h"
#include "server/internal/api/cluster/join_tokens.h"
#include "server/internal/api/cluster/node_proxy.h"
#include "server/internal/api/cluster/peer_client.h"
#include "server/internal/api/http/server.h"
#include "server/internal/api/push/event_bus.h"
#include "server/internal/api/push/hub.h"
#include "server/internal/api/services.h"
#include "server/internal/capture/capturer.h"
#include "server/internal/storage/audit.h"
#include "server/internal/storage/storage.h"
#include "server/pkg/logger/logger.h"
#include "server/platform/core/context.h"
#include "server/platform/http/client.h"
#include "server/platform/net/runtime.h"

namespace nvr::node {

// The store's audit log as the audit wrapper (insert) and the audit-log
// route (list) use it.
class StoreAuditLog final : public api::auditInserter, public api::auditStore {
 public:
  explicit StoreAuditLog(storage::AuditStore& store) : store_(store) {}
  // api::auditInserter
  Status InsertAuditEntry(const Context& ctx, models::AuditEntry& e) override {
    return store_.InsertAuditEntry(ctx, e);
  }
  // api::auditStore
  Result<std::vector<models::AuditEntry>> ListAuditEntries(const Context& ctx,
                                                           const storage::AuditFilter& f) override {
    return store_.ListAuditEntries(ctx, f);
  }

 private:
  storage::AuditStore& store_;
};

// The node's services the parts are built over; they outlive the parts.
struct APIInputs {
  capture::CameraScheduler& capture;
  storage::Storage& store;
  api::Cluster& cluster;
  // The gossip membership behind the cluster, for join and leave (null: this
  // node cannot join or leave a cluster).
  api::clusterGossip* gossip = nullptr;
  net::Runtime& runtime;  // carries the node-to-node clients' sockets
  std::string clusterID;
  std::string clusterSecret;
};

class APIParts {
 public:
  // No I/O. `root` is the node's root context: capture that the camera
  // service starts outlives the request that caused it.
  APIParts(const Context& root, const log::Logger& log, APIInputs in);
  APIParts(const APIParts&) = delete;
  APIParts& operator=(const APIParts&) = delete;

  // What the API server takes of them.
  api::SharedParts Shared();
  // The current cluster secret and id, which a join or a leave replaces.
  const api::clusterIdentity& Identity() const { return identity_; }

 private:
  models::UUID nodeID_;
  api::wsHub hub_;
  api::cameraGroupCache groups_;
  api::eventBus events_;
  std::unique_ptr<api::cameraService> cameras_;
  api::clusterService identity_;
  http::Client membershipClient_;  // join and leave calls
  api::joinTokens joinTokens_;
  api::membershipService membership_;
  StoreAuditLog auditLog_;
  api::auditWrapper audit_;
  http::Client internalClient_;  // every node-to-node call
  api::internalPeers peers_;
  api::internalNodeProxy proxy_;
};

}  // namespace nvr::node
