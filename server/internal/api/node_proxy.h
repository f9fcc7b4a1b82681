#pragma once

// Client requests about another node, forwarded to that node's node-to-node
// route with the cluster secret, and its answer copied back.

#include <string_view>

#include "server/internal/api/cluster_identity.h"
#include "server/internal/api/metrics_endpoints.h"
#include "server/internal/api/reply.h"
#include "server/internal/api/services.h"
#include "server/platform/http/client.h"

namespace nvr::api {

// How long a peer may take to start answering; the body may take longer
// (segment files, exports).
inline constexpr std::chrono::seconds kPeerHeaderTimeout{10};

// The node-to-node client's settings: no overall timeout, 32 idle connections
// a peer for 90 s, redirects never followed.
http::ClientOptions peerClientOptions();

class peerProxy final : public nodeProxy {
 public:
  // `client` is the node-to-node client; all three outlive the proxy.
  peerProxy(base b, const Cluster& cls, const clusterIdentity& identity, http::Client& client)
      : base_(std::move(b)), cls_(cls), identity_(identity), client_(client) {}

  // nodeProxy: 404 "node <id> not found or not alive" when no live member
  // with that id advertises an API address; 503 when this node has no
  // cluster secret; 502 "proxy to <url>: <cause>" when the peer cannot be
  // reached. Otherwise the peer's status and body, as JSON.
  void proxyRequestToNode(http::ResponseWriter& w, http::Request& r, std::string_view path,
                          const models::UUID& nodeID) override;

 private:
  base base_;
  const Cluster& cls_;
  const clusterIdentity& identity_;
  http::Client& client_;
};

}  // namespace nvr::api
