#pragma once

// The anti-entropy puller: every interval, and after each gossip notice, it
// asks each live peer for the events of the peer's log beyond the cursor kept
// for that peer, and applies them. A peer serves every event it holds, so
// events spread to nodes that never talk to their origin.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/storage/event_log.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/logger/throttle.h"
#include "server/pkg/models/event_log.h"
#include "server/platform/core/channel.h"
#include "server/platform/core/context.h"
#include "server/platform/http/client.h"

namespace nvr::cluster {

// A peer to pull from: its node id and the base address of its API
// ("http://ip:port").
struct SyncPeer {
  std::string name;
  models::UUID id;
  std::string base;
};

// What the puller needs of the gossip node.
class SyncSource {
 public:
  virtual ~SyncSource() = default;
  // The live peers with an API port, sorted by name, without this node.
  virtual std::vector<SyncPeer> SyncPeers() const = 0;
  // The cluster secret as it is now: a join or a leave switches it.
  virtual std::string ClusterSecret() const = 0;
  // Stores the event when it is new, applies it and tells the listeners.
  virtual void ApplyRemoteEvent(const Context& ctx, const models::ClusterEvent& ev) = 0;
};

class AntiEntropy {
 public:
  static constexpr int kPageSize = 100;
  static constexpr std::chrono::seconds kDefaultInterval{30};
  static constexpr std::chrono::seconds kRequestTimeout{10};

  // `client` must not follow redirects (the node-to-node client never does).
  AntiEntropy(SyncSource& node, storage::EventLogStore& events, http::Client& client,
              log::Logger log, std::chrono::nanoseconds interval);

  // The loop "anti-entropy": one pass per tick and per kick until ctx ends.
  // No pass at start.
  void Run(const Context& ctx, Channel<bool>& kick);
  // One pass over every peer; a peer's failure is logged at debug level, a
  // page refused for its size at warning level (throttled).
  // With a limit, a peer not done within it is left for the next pass.
  void Sync(const Context& ctx, std::optional<std::chrono::nanoseconds> perPeer = std::nullopt);
  Status SyncFromPeer(const Context& ctx, const SyncPeer& peer);

 private:
  Result<int64_t> fetchPeerMaxID(const Context& ctx, const std::string& base);
  Result<std::vector<models::ClusterEvent>> fetchPeerEvents(const Context& ctx,
                                                            const std::string& base, int64_t after,
                                                            int limit);
  Result<http::ClientResponse> get(const Context& ctx, std::string url);

  SyncSource& node_;
  storage::EventLogStore& events_;
  http::Client& client_;
  log::Logger log_;
  log::Throttle throttle_;
  std::chrono::nanoseconds interval_;
};

}  // namespace nvr::cluster
