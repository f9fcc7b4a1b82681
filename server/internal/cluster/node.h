#pragma once

// The gossip node: makes the node program a member of a cluster of equal
// nodes. It advertises this node's id and API address in the membership,
// gossips a short notice of each event this node appended to its log, stores
// and applies the events of peers one at a time, names the owner of each
// camera and the live nodes, and runs the cluster's four loops: "events
// compactor", "anti-entropy", "remote event processor" and "rebalancer".

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "server/internal/cluster/anti_entropy.h"
#include "server/internal/cluster/apply.h"
#include "server/internal/cluster/compaction.h"
#include "server/internal/cluster/rebalancer.h"
#include "server/internal/storage/storage.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/logger/throttle.h"
#include "server/pkg/models/event_log.h"
#include "server/pkg/models/node.h"
#include "server/platform/core/channel.h"
#include "server/platform/core/context.h"
#include "server/platform/core/guard.h"
#include "server/platform/gossip/membership.h"
#include "server/platform/http/client.h"
#include "server/platform/net/runtime.h"

namespace nvr::cluster {

struct Config {
  models::UUID NodeID;
  std::string NodeName;  // the member name; unique in the cluster
  std::string BindAddr;
  int BindPort = 0;  // below 1: 7946
  std::string AdvertiseAddr;
  std::chrono::seconds AntiEntropyInterval{0};  // below 1 s: 30 s
  int SyncPort = 0;                             // this node's API port; 0: peers never pull from it
  std::string APIAddress;                       // advertised API base address
  std::string ClusterSecret;                    // gossip key and node-to-node secret at start
  gossip::Timing Timing = gossip::Timing::Lan();
};

inline constexpr int kDefaultGossipPort = 7946;
inline constexpr size_t kRemoteQueueSize = 4096;
inline constexpr std::chrono::seconds kLeaveLimit{5};
inline constexpr std::chrono::seconds kDrainLimit{5};
inline constexpr std::chrono::seconds kStoreLimit{5};
// After a join, cameras are placed this much later than the peers place theirs.
inline constexpr std::chrono::seconds kHandOver{2};
// A join waits this long for the peers it dials, all at once.
inline constexpr std::chrono::seconds kJoinDeadline{2};
// The pull right after a join skips a peer that has not answered by then.
inline constexpr std::chrono::seconds kJoinPullLimit{3};
// A stored peer that left the membership this long ago, and was not seen
// since, is no longer a way back into the cluster.
inline constexpr std::chrono::hours kForgetPeerAfter{24};
inline constexpr std::string_view kGossipPeersKey = "gossip_peers";
// When each stored peer that is not a member now left the membership:
// {"host:port": RFC 3339 time}.
inline constexpr std::string_view kGossipPeersLeftKey = "gossip_peers_left";

// Called once for each event from a peer that was new here and applied, on
// the task that applied it.
using EventListener = std::function<void(const models::ClusterEvent&)>;

// The gossip notice of a stored event: {"env": 1, "o", "s", "t"}.
std::string EncodeNotice(const models::ClusterEvent& ev);

class Node final : public Membership, public SyncSource {
 public:
  Node(Config cfg, storage::Storage& store, CameraScheduler& capture, log::Logger log,
       net::Runtime& rt);
  ~Node() override;  // Stop

  // Creates the membership (binding the gossip port), stores the local node
  // row and starts the four loops under ctx, then asks for a rebalance, which
  // waits for the first Join: call Join once after Start, with an empty list
  // when there is no peer to join. The loops end when ctx ends.
  Status Start(const Context& ctx);
  // Leaves the membership (at most 5 s), shuts it down, and waits for the
  // loops, which end with the context given to Start. Idempotent.
  void Stop();
  // Ends gossip only: leave and shut down, without waiting for the loops (a
  // node that left its cluster at run time).
  void StopGossip();

  // Joins the peers' membership ("host:port" each, all dialled at once, for
  // at most kJoinDeadline); an empty list only asks for a rebalance. When
  // peers were joined, the changes they hold are pulled at once (each peer for
  // at most kJoinPullLimit), so that nothing is placed from a stale store.
  // Camera placement resumes after it, joined or not (kHandOver after the
  // join when peers were joined).
  Status Join(const std::vector<std::string>& peers);
  // A join or a leave gave this node another cluster secret: gossip is
  // authenticated with its key and pulls carry it from now on.
  void SwitchSecret(const std::string& secret);

  // Asks the peers to pull ev, which this node appended to its log.
  Status Broadcast(const models::ClusterEvent& ev);
  void OnEvent(EventListener listener);
  // The live members, this node included, in the membership's order.
  std::vector<models::Node> LiveNodes() const;
  // The owner of a camera by rendezvous hashing; this node when there are no
  // members or the winner has no readable id.
  models::UUID AssignNode(const models::UUID& cameraID) const;
  // "ip:port" of the gossip endpoint; empty before Start.
  std::string LocalGossipAddr() const;
  // One rebalance pass on the caller's task.
  void Rebalance(const Context& ctx) { rebalancer_.Rebalance(ctx); }

  // Membership
  std::vector<Member> LiveMembers() const override;
  models::UUID LocalNodeID() const override { return cfg_.NodeID; }
  std::string LocalNodeName() const override { return cfg_.NodeName; }

  // SyncSource
  std::vector<SyncPeer> SyncPeers() const override;
  std::string ClusterSecret() const override;
  void ApplyRemoteEvent(const Context& ctx, const models::ClusterEvent& ev) override;

  // A user message from the membership: a notice kicks anti-entropy; a
  // whole event (the older form) is queued for the remote event processor.
  void NotifyMsg(std::span<const uint8_t> msg);
  // The number of whole events dropped because the queue was full.
  int64_t DroppedEvents() const { return dropped_.load(); }

 private:
  class delegate;

  Status joinMembership(const std::vector<std::string>& peers);
  // Adds a member's gossip address to the stored "gossip_peers".
  void rememberPeer(const gossip::Member& m);
  // Notes when a member left, while this node is a member itself.
  void notePeerLeft(const gossip::Member& m);
  // Warns of each live member that advertises no API address, once per member,
  // while more than one member is live.
  void warnMembersWithoutAPIAddress();
  // Drops from "gossip_peers" the peers that left more than kForgetPeerAfter ago.
  void forgetLongGonePeers(const Context& ctx);
  bool persistAndApply(const Context& ctx, const models::ClusterEvent& ev);
  void enqueueRemoteEvent(models::ClusterEvent ev);
  void processRemoteEvents(const Context& ctx);
  void drainRemoteEvents();
  void kick() { (void)aeKick_.TrySend(true); }
  std::vector<gossip::Member> members() const;
  // The id in the member's metadata; this node's for its own name when the
  // metadata holds none.
  models::UUID memberNodeID(const gossip::Member& m) const;

  Config cfg_;
  storage::Storage& store_;
  CameraScheduler& capture_;
  log::Logger log_;
  log::Throttle throttle_;  // lines a peer's events can cause
  net::Runtime& rt_;
  Rebalancer rebalancer_;
  Compactor compactor_;
  http::Client client_;
  AntiEntropy ae_;
  gossip::BroadcastQueue queue_;
  std::unique_ptr<delegate> delegate_;

  std::optional<Context> ctx_;  // Start's

  mutable std::mutex mlMu_;  // guards ml_ (not its use: the membership locks itself)
  std::shared_ptr<gossip::Membership> ml_;
  bool gossipStopped_ = false;

  std::mutex peersMu_;  // one read-modify-write of "gossip_peers" at a time

  // The members already warned of: touched only by the membership's
  // callbacks, which run one at a time.
  std::set<std::string> warnedNoAPIAddress_;

  mutable std::mutex secretMu_;  // guards secret_
  std::string secret_;

  Channel<models::ClusterEvent> eventCh_{kRemoteQueueSize};
  Channel<bool> aeKick_{1};
  Channel<bool> aeDone_{1};  // closed when the anti-entropy loop has ended
  std::atomic<int64_t> dropped_{0};
  std::mutex applyMu_;  // one peer event stored and applied at a time

  mutable std::shared_mutex listenerMu_;  // guards listeners_
  std::vector<EventListener> listeners_;

  TaskGroup tasks_;
};

}  // namespace nvr::cluster
