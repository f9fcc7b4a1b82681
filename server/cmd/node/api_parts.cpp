/*
 * Builds the API's shared parts over the node's services and hands them out as one set of
 * pointers. Parts take references to parts built before them, so the header's member order is the
 * construction order: the event bus needs the hub and the group cache, and the camera service
 * needs the bus. Cluster events reach the bus through a callback registered last.
 */
#include "server/cmd/node/api_parts.h"

#include <optional>
#include <utility>

namespace nvr::node {

namespace {

// The cluster's local node id as a UUID; a malformed one is logged and gives
// the nil UUID.
models::UUID parseNodeID(const log::Logger& log, const std::string& raw) {
  std::optional<models::UUID> id = models::UUID::Parse(raw);
  if (id) return *id;
  log.Warn("parse local node ID", {{"err", "invalid UUID"}, {"raw", raw}});
  return models::UUID();
}

}  // namespace

APIParts::APIParts(const Context& root, const log::Logger& log, APIInputs in)
    : nodeID_(parseNodeID(log, in.cluster.LocalNodeID())),
      hub_(log),
      groups_([&store = in.store](
                  const Context& ctx) { return store.ListAllCameraGroupMemberships(ctx); },
              root),
      events_(nodeID_, in.store, in.cluster, hub_, groups_, log),
      cameras_(api::newCameraService(in.store, in.capture, in.cluster, events_, hub_, root, log)),
      identity_(std::move(in.clusterID), std::move(in.clusterSecret)),
      membershipClient_(in.runtime, api::membershipClientOptions()),
      membership_(identity_, in.store, in.gossip, membershipClient_, joinTokens_, log),
      auditLog_(in.store),
      audit_(log, nodeID_, auditLog_, events_),
      internalClient_(in.runtime, api::internalClientOptions()),
      peers_(in.cluster, nodeID_, identity_, internalClient_),
      proxy_(log, peers_) {
  // Keeps a raw pointer to events_, so this object must stay in place while the cluster can
  // deliver events.
  in.cluster.OnEvent([bus = &events_](const models::ClusterEvent& ev) { bus->onClusterEvent(ev); });
}

// The pointers are borrowed: they are valid only as long as this object lives.
api::SharedParts APIParts::Shared() {
  return api::SharedParts{.NodeID = nodeID_,
                          .Hub = &hub_,
                          .CameraGroups = &groups_,
                          .Events = &events_,
                          .Cameras = cameras_.get(),
                          .Identity = &identity_,
                          .Membership = &membership_,
                          .Audit = &audit_,
                          .AuditReader = &auditLog_,
                          .Peers = &peers_,
                          .Proxy = &proxy_};
}

}  // namespace nvr::node
