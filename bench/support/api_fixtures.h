#pragma once

// For the API benchmarks: a cluster and an identity that never change, and
// a failure that ends the run.

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "server/internal/api/cluster/cluster_identity.h"
#include "server/internal/api/services.h"
#include "server/platform/core/error.h"

namespace nvr::api::benchsupport {

template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().Message());
  return std::move(*r);
}
inline void must(Status s) {
  if (!s) throw std::runtime_error(s.error().Message());
}

// This node owns every camera; the live members are a fixed list.
class fixedCluster final : public Cluster {
 public:
  explicit fixedCluster(models::UUID self) : self_(self) {}
  Status Broadcast(const models::ClusterEvent&) override { return {}; }
  std::string LocalNodeID() const override { return self_.String(); }
  models::UUID AssignNode(const models::UUID&) override { return self_; }
  std::vector<models::Node> LiveNodes() const override { return members; }
  void OnEvent(EventListener) override {}
  std::vector<models::Node> members;

 private:
  models::UUID self_;
};

class fixedIdentity final : public clusterIdentity {
 public:
  std::string ClusterID() const override { return "bench"; }
  std::string Secret() const override { return "bench-secret"; }
};

}  // namespace nvr::api::benchsupport
