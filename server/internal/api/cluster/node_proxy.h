#pragma once

// Forwards a client request to the node-to-node route of another live node
// and passes its answer back: the per-node settings and metrics of any node
// are reached through any node.

#include <string_view>

#include "server/internal/api/cluster/metrics_endpoints.h"
#include "server/internal/api/cluster/peer_client.h"
#include "server/internal/api/http/body_capture.h"
#include "server/internal/api/http/reply.h"

namespace nvr::api {

class internalNodeProxy final : public nodeProxy, base {
 public:
  internalNodeProxy(log::Logger log, const internalPeers& peers)
      : base{std::move(log)}, peers_(peers) {}

  // nodeProxy: 404 for a node that is not live or has no API address, 503
  // without a cluster secret, 502 when the node cannot be reached; otherwise
  // the node's status and body, labelled "application/json". A 2xx reply
  // handed to `onAccepted` is read whole when it is within kBodyCaptureLimit;
  // a longer one streams on past it and counts as not read whole.
  void proxyRequestToNode(http::ResponseWriter& w, http::Request& r, std::string_view path,
                          const models::UUID& nodeID, const acceptedReply& onAccepted) override;

 private:
  const internalPeers& peers_;
};

}  // namespace nvr::api
