#pragma once

// The gossip node as the API holds it: the cluster the camera service, the
// event bus and the node list ask (api::Cluster), and the membership that
// cluster join and leave drive (api::clusterGossip).

#include <string>
#include <vector>

#include "server/internal/api/services.h"
#include "server/internal/cluster/node.h"

namespace nvr::node {

class GossipCluster final : public api::Cluster, public api::clusterGossip {
 public:
  explicit GossipCluster(cluster::Node& node) : node_(node) {}

  // api::Cluster
  std::string LocalNodeID() const override { return node_.LocalNodeID().String(); }
  models::UUID AssignNode(const models::UUID& cameraID) override {
    return node_.AssignNode(cameraID);
  }
  Status Broadcast(const models::ClusterEvent& ev) override { return node_.Broadcast(ev); }
  void OnEvent(api::EventListener listener) override { node_.OnEvent(std::move(listener)); }

  // api::Cluster and api::clusterGossip
  std::vector<models::Node> LiveNodes() const override { return node_.LiveNodes(); }

  // api::clusterGossip
  Status Join(const std::vector<std::string>& peers) override { return node_.Join(peers); }
  std::string LocalName() const override { return node_.LocalNodeName(); }
  std::string LocalGossipAddr() const override { return node_.LocalGossipAddr(); }
  void SwitchSecret(const std::string& secret) override { node_.SwitchSecret(secret); }
  // A leave at run time ends gossip only; the loops end at shutdown.
  void Stop() override { node_.StopGossip(); }

 private:
  cluster::Node& node_;
};

}  // namespace nvr::node
