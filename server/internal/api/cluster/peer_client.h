#pragma once

// Node-to-node calls: the peers of this node, the one HTTP client that
// carries every recording query, segment fetch and settings forward, and the
// fan-out that asks all peers at once. A peer that fails never fails the
// caller: it is left out and the answer is flagged partial.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/internal/api/cluster/cluster_identity.h"
#include "server/internal/api/services.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/models/json.h"
#include "server/pkg/models/node.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"
#include "server/platform/core/guard.h"
#include "server/platform/http/client.h"

namespace nvr::api {

// One peer query, the whole reply included.
inline constexpr std::chrono::seconds kPeerQueryTimeout{8};
// Reply caps of the peer queries.
inline constexpr size_t kPeerListCap = 8 << 20;
inline constexpr size_t kPeerRangeCap = 4096;

// The node-to-node client: no overall timeout (callers bound their calls),
// 10 s for the response headers, 32 idle connections per peer for 90 s, no
// proxy, no redirects (the secret never travels to a redirect target).
http::ClientOptions internalClientOptions();

// The cluster as node-to-node calls reach it. Thread-safe.
class internalPeers {
 public:
  internalPeers(const Cluster& cls, models::UUID self, const clusterIdentity& identity,
                http::Client& client)
      : cls_(cls), self_(self), identity_(identity), client_(client) {}

  // The live members but this node that advertise an API address, in the
  // membership's order.
  std::vector<models::Node> peers() const;
  // The API address of the first live member with that id (this node
  // included); nothing when it is not live or advertises none.
  std::optional<std::string> nodeAPIAddr(const models::UUID& id) const;
  // The current cluster secret.
  std::string secret() const { return identity_.Secret(); }

  // A request to `baseURL` (trailing "/" removed) + `path` (with its query),
  // carrying "X-Cluster-Secret" when the node has a secret. Fails for a base
  // URL that is not http(s)://host[:port].
  Result<http::ClientRequest> newInternalRequest(std::string_view method, std::string_view baseURL,
                                                 std::string_view path) const;
  Result<http::ClientResponse> send(const Context& ctx, http::ClientRequest req) const {
    return client_.Do(ctx, std::move(req));
  }
  // A GET without a body; the caller owns the response.
  Result<http::ClientResponse> clusterGet(const Context& ctx, std::string_view baseURL,
                                          std::string_view path) const;

 private:
  const Cluster& cls_;
  models::UUID self_;
  const clusterIdentity& identity_;
  http::Client& client_;
};

// A time as it travels in a peer query: UTC, whole seconds, "Z".
std::string wireTime(Time t);

// GET `path` of the peer at `baseURL` within kPeerQueryTimeout; any status
// but 200 is "status %d"; the body as read through `cap` (a longer one is
// cut there, so that its JSON fails to decode).
Result<std::string> peerQuery(const Context& ctx, const internalPeers& p, std::string_view baseURL,
                              std::string_view path, size_t cap);

// Asks every peer at once with perPeer(ctx, peer) -> Result<T> and waits for
// all (each call bounds itself). The successful answers in peer order, and
// whether any peer failed; each failure is logged once.
template <class T, class F>
std::pair<std::vector<T>, bool> fanoutPeers(const Context& ctx, const internalPeers& p,
                                            const log::Logger& log, std::string_view label,
                                            F&& perPeer) {
  std::vector<models::Node> peers = p.peers();
  if (peers.empty()) return {{}, false};
  // One slot per peer, written only by its own task; read after the join.
  std::vector<std::optional<Result<T>>> slots(peers.size());
  {
    TaskGroup tasks;
    for (size_t i = 1; i < peers.size(); ++i) {
      tasks.Go(log, fmt::format("fanout {}", label),
               [&, i] { slots[i].emplace(perPeer(ctx, peers[i])); });
    }
    // The first peer is asked on this thread, meanwhile: one thread fewer to
    // start per query, under the same fault guard as the others.
    Guarded(&log, fmt::format("fanout {}", label),
            [&] { slots[0].emplace(perPeer(ctx, peers[0])); });
  }
  std::vector<T> out;
  bool partial = false;
  for (size_t i = 0; i < peers.size(); ++i) {
    Error err("peer task failed");
    if (slots[i] && slots[i]->has_value()) {
      out.push_back(std::move(**slots[i]));
      continue;
    }
    if (slots[i]) err = slots[i]->error();
    log.Warn("cluster fanout: peer failed", {{"what", label},
                                             {"node", peers[i].ID.String()},
                                             {"addr", peers[i].APIAddress},
                                             {"err", err}});
    partial = true;
  }
  return {std::move(out), partial};
}

}  // namespace nvr::api
