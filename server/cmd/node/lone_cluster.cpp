/*
 * Runs a peerless node's placement and event-log work: Start puts rebalancer and compactor on two
 * loops under one cancellable context, and Stop cancels it and joins them. Placement questions get
 * the local node as answer.
 */
#include "server/cmd/node/lone_cluster.h"

#include "server/platform/core/clock.h"

namespace nvr::node {

LoneCluster::LoneCluster(models::UUID nodeID, std::string nodeName, std::string apiAddress,
                         storage::Storage& store, capture::CameraScheduler& capture,
                         log::Logger log)
    : member_(nodeID, std::move(nodeName)),
      apiAddress_(std::move(apiAddress)),
      log_(std::move(log)),
      rebalancer_(member_, store, capture, log_),
      compactor_(store, log_) {}

// The loops use this object's members, so they must have ended before the members are destroyed.
LoneCluster::~LoneCluster() { Stop(); }

void LoneCluster::Start(const Context& ctx) {
  ctx_ = ctx.WithCancel();
  SafeLoop(tasks_, *ctx_, log_, "rebalancer", [this](const Context& c) { rebalancer_.Run(c); });
  SafeLoop(tasks_, *ctx_, log_, "events compactor",
           [this](const Context& c) { compactor_.Run(c); });
}

void LoneCluster::Stop() {
  // Without a Start there is no context to cancel. The cancel comes before the join, which waits
  // for the loops.
  if (ctx_) ctx_->Cancel();
  tasks_.Join();
}

models::UUID LoneCluster::AssignNode(const models::UUID&) { return member_.LocalNodeID(); }

std::vector<models::Node> LoneCluster::LiveNodes() const {
  return {models::Node{.ID = member_.LocalNodeID(),
                       .Name = member_.LocalNodeName(),
                       .Status = "alive",
                       .LastSeen = Clock::Real().Now(),
                       .APIAddress = apiAddress_}};
}

}  // namespace nvr::node
