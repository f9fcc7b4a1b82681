#pragma once

// The cluster of a node that runs alone: it is the only member, owns every
// camera, hears no peer and announces to none. It still runs what a cluster
// node runs for its own store: the rebalancer (which starts capture of the
// cameras it owns, also after a restart) and the event-log compactor.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/api/services.h"
#include "server/internal/capture/manager.h"
#include "server/internal/cluster/compaction.h"
#include "server/internal/cluster/rebalancer.h"
#include "server/internal/storage/storage.h"
#include "server/pkg/logger/logger.h"
#include "server/platform/core/context.h"
#include "server/platform/core/guard.h"

namespace nvr::node {

// The one member as the rebalancer sees it.
class SoleMember final : public cluster::Membership {
 public:
  SoleMember(models::UUID nodeID, std::string nodeName)
      : nodeID_(nodeID), nodeName_(std::move(nodeName)) {}
  // cluster::Membership
  std::vector<cluster::Member> LiveMembers() const override { return {{nodeName_, nodeID_}}; }
  models::UUID LocalNodeID() const override { return nodeID_; }
  std::string LocalNodeName() const override { return nodeName_; }

 private:
  models::UUID nodeID_;
  std::string nodeName_;
};

class LoneCluster final : public api::Cluster {
 public:
  LoneCluster(models::UUID nodeID, std::string nodeName, std::string apiAddress,
              storage::Storage& store, capture::CameraScheduler& capture, log::Logger log);
  ~LoneCluster() override;  // Stop

  // Starts the rebalancer and the compactor under `ctx`.
  void Start(const Context& ctx);
  // Ends both loops and waits for them. Idempotent.
  void Stop();

  // api::Cluster
  std::string LocalNodeID() const override { return member_.LocalNodeID().String(); }
  models::UUID AssignNode(const models::UUID& cameraID) override;
  std::vector<models::Node> LiveNodes() const override;
  void OnEvent(api::EventListener) override {}
  Status Broadcast(const models::ClusterEvent&) override { return {}; }

  // Asks for a placement pass (a camera was added or changed here).
  void Rebalance() { rebalancer_.ScheduleRebalance(); }

 private:
  SoleMember member_;
  std::string apiAddress_;
  log::Logger log_;
  cluster::Rebalancer rebalancer_;
  cluster::Compactor compactor_;
  std::optional<Context> ctx_;
  TaskGroup tasks_;
};

}  // namespace nvr::node
