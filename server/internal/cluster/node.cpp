#include "server/internal/cluster/node.h"

#include <algorithm>
#include <map>

#include "server/internal/cluster/meta.h"
#include "server/internal/cluster/rendezvous.h"
#include "server/platform/core/clock.h"

namespace nvr::cluster {

namespace {

using models::ClusterEvent;
using models::Json;

log::Level levelOf(std::string_view level) {
  if (level == "debug") return log::Level::Debug;
  if (level == "info") return log::Level::Info;
  if (level == "warn") return log::Level::Warn;
  return log::Level::Error;
}

Config withDefaults(Config cfg) {
  if (cfg.BindPort < 1) cfg.BindPort = kDefaultGossipPort;
  if (cfg.AntiEntropyInterval < std::chrono::seconds(1)) {
    cfg.AntiEntropyInterval = AntiEntropy::kDefaultInterval;
  }
  return cfg;
}

// The texts of the stored "gossip_peers"; an unreadable value reads as none.
std::vector<std::string> decodePeers(const Result<std::string>& stored) {
  std::vector<std::string> peers;
  if (!stored || stored->empty()) return peers;
  Json j = Json::parse(*stored, nullptr, /*allow_exceptions=*/false);
  if (!j.is_array()) return peers;
  for (const Json& p : j)
    if (p.is_string()) peers.push_back(p.get<std::string>());
  return peers;
}

// The stored "gossip_peers_left"; entries that do not read are left out.
std::map<std::string, Time> decodeLeft(const Result<std::string>& stored) {
  std::map<std::string, Time> out;
  if (!stored || stored->empty()) return out;
  Json j = Json::parse(*stored, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return out;
  for (const auto& [addr, at] : j.items()) {
    if (!at.is_string()) continue;
    if (auto t = ParseTime(at.get<std::string>())) out.emplace(addr, *t);
  }
  return out;
}

std::string encodeLeft(const std::map<std::string, Time>& left) {
  Json j = Json::object();
  for (const auto& [addr, at] : left) j[addr] = FormatRFC3339(at);
  return j.dump();
}

http::ClientOptions pullClientOptions() {
  http::ClientOptions o;
  o.timeout = AntiEntropy::kRequestTimeout;
  o.follow_redirects = false;  // a redirect must not carry the secret elsewhere
  return o;
}

}  // namespace

std::string EncodeNotice(const ClusterEvent& ev) {
  Json j;
  j["env"] = 1;
  j["o"] = ev.NodeOrigin.String();
  j["s"] = ev.Seq;
  j["t"] = ev.EventType;
  return j.dump();
}

// The membership's callbacks: metadata and user messages for the node,
// membership changes for the rebalancer.
class Node::delegate final : public gossip::Delegate, public gossip::EventDelegate {
 public:
  explicit delegate(Node& n) : n_(n) {}

  int members() const { return std::max(1, members_.load()); }

  // gossip::Delegate
  gossip::Bytes NodeMeta(size_t) override {
    return EncodeNodeMeta(n_.cfg_.NodeID, static_cast<uint16_t>(n_.cfg_.SyncPort),
                          n_.cfg_.APIAddress);
  }
  void NotifyMsg(std::span<const uint8_t> msg) override { n_.NotifyMsg(msg); }
  std::vector<gossip::Bytes> GetBroadcasts(size_t overhead, size_t limit) override {
    return n_.queue_.Get(overhead, limit);
  }
  gossip::Bytes LocalState(bool) override { return {}; }
  void MergeRemoteState(std::span<const uint8_t>, bool) override {}

  // gossip::EventDelegate
  // Also a member back alive after a partition: what it changed meanwhile is
  // pulled now, not at the next tick.
  void NotifyJoin(const gossip::Member& m) override {
    ++members_;
    n_.rememberPeer(m);
    n_.warnMembersWithoutAPIAddress();
    n_.rebalancer_.NotifyJoin(m.name);
    n_.kick();
  }
  void NotifyLeave(const gossip::Member& m) override {
    --members_;
    n_.notePeerLeft(m);
    n_.rebalancer_.NotifyLeave(m.name);
  }
  void NotifyUpdate(const gossip::Member& m) override {
    n_.warnMembersWithoutAPIAddress();
    n_.rebalancer_.NotifyUpdate(m.name);
  }

 private:
  Node& n_;
  // Counted here rather than asked of the membership, which builds packets
  // (and so asks for broadcasts) under its own lock.
  std::atomic<int> members_{0};
};

Node::Node(Config cfg, storage::Storage& store, CameraScheduler& capture, log::Logger log,
           net::Runtime& rt)
    : cfg_(withDefaults(std::move(cfg))),
      store_(store),
      capture_(capture),
      log_(std::move(log)),
      rt_(rt),
      rebalancer_(*this, store_, capture_, log_),
      compactor_(store_, log_),
      client_(rt_, pullClientOptions()),
      ae_(*this, store_, client_, log_, cfg_.AntiEntropyInterval),
      queue_(3, [this] { return delegate_->members(); }),
      delegate_(std::make_unique<delegate>(*this)),
      secret_(cfg_.ClusterSecret) {}

Node::~Node() { Stop(); }

Status Node::Start(const Context& ctx) {
  gossip::Config gc;
  gc.name = cfg_.NodeName;
  gc.bind_addr = cfg_.BindAddr;
  gc.bind_port = static_cast<uint16_t>(cfg_.BindPort);
  gc.advertise_addr = cfg_.AdvertiseAddr;
  gc.key = gossip::GossipKey(ClusterSecret());
  gc.timing = cfg_.Timing;
  gc.delegate = delegate_.get();
  gc.events = delegate_.get();
  gc.log = [log = log_](std::string_view level, std::string_view msg,
                        std::vector<std::pair<std::string, std::string>> attrs) {
    std::vector<log::Attr> as;
    for (auto& [k, v] : attrs) as.emplace_back(k, v);
    log.LogAttrs(levelOf(level), msg, as);
  };
  auto ml = gossip::Membership::Create(rt_, std::move(gc));
  if (!ml) return Fail(Wrap("create memberlist", ml.error()));
  {
    std::lock_guard lock(mlMu_);
    ml_ = std::shared_ptr<gossip::Membership>(std::move(*ml));
  }

  ctx_ = ctx;
  forgetLongGonePeers(ctx);

  models::Node self{.ID = cfg_.NodeID,
                    .Address = LocalGossipAddr(),
                    .Name = cfg_.NodeName,
                    .Status = std::string(models::kNodeAlive),
                    .LastSeen = Clock::Real().Now()};
  if (Status st = store_.UpsertNode(ctx, self); !st)
    log_.Warn("upsert local node", {{"err", st.error()}});

  SafeLoop(tasks_, ctx, log_, "events compactor", [this](const Context& c) { compactor_.Run(c); });
  tasks_.Go(log_, "anti-entropy", [this, ctx] {
    RunLoop(ctx, log_, "anti-entropy", [this](const Context& c) { ae_.Run(c, aeKick_); });
    aeDone_.Close();
  });
  SafeLoop(tasks_, ctx, log_, "remote event processor",
           [this](const Context& c) { processRemoteEvents(c); });
  rebalancer_.Hold();  // until Join
  SafeLoop(tasks_, ctx, log_, "rebalancer", [this](const Context& c) { rebalancer_.Run(c); });
  rebalancer_.ScheduleRebalance();
  return Ok();
}

void Node::StopGossip() {
  std::shared_ptr<gossip::Membership> ml;
  {
    std::lock_guard lock(mlMu_);
    if (!ml_ || gossipStopped_) return;
    gossipStopped_ = true;
    ml = ml_;
  }
  (void)ml->Leave(kLeaveLimit);
  ml->Shutdown();
}

void Node::Stop() {
  StopGossip();
  tasks_.Join();
}

Status Node::Join(const std::vector<std::string>& peers) {
  const Clock::Steady joinedAt = Clock::Real().SteadyNow();
  Status st = joinMembership(peers);
  if (!st || peers.empty()) {
    // Alone (a failed join leaves the node so): cameras are placed at once.
    rebalancer_.Release();
    return st;
  }
  // What changed while this node was away (a camera deleted, moved, disabled)
  // is here before anything is placed.
  if (ctx_) ae_.Sync(*ctx_, kJoinPullLimit);
  // The peers joined may still record cameras this node now owns: they stop
  // them at their next pass (half a second after they see it), so this node
  // starts its own a little later, and no camera is recorded twice meanwhile.
  rebalancer_.Release(std::max<std::chrono::nanoseconds>(
      kHandOver - (Clock::Real().SteadyNow() - joinedAt), std::chrono::nanoseconds(0)));
  return st;
}

Status Node::joinMembership(const std::vector<std::string>& peers) {
  if (peers.empty()) return Ok();
  std::shared_ptr<gossip::Membership> ml;
  {
    std::lock_guard lock(mlMu_);
    ml = ml_;
  }
  if (!ml) return Fail("gossip membership not started");
  auto joined = ml->Join(peers, kJoinDeadline);
  if (!joined) return Fail(joined.error());
  return Ok();
}

// Every member seen since the last join is a way back into the cluster after
// a restart; without this the node that invited the others would know none
// (only a joining node stores the peer it joined through).
void Node::rememberPeer(const gossip::Member& m) {
  if (m.name == cfg_.NodeName) return;
  const std::string addr = m.Addr().ToString();
  Context ctx = Context::Background().WithTimeout(kStoreLimit);
  std::lock_guard lock(peersMu_);
  std::vector<std::string> peers = decodePeers(store_.GetConfig(ctx, kGossipPeersKey));
  std::map<std::string, Time> left = decodeLeft(store_.GetConfig(ctx, kGossipPeersLeftKey));
  if (left.erase(addr) > 0) {
    if (Status st = store_.SetConfig(ctx, kGossipPeersLeftKey, encodeLeft(left)); !st)
      log_.Warn("remember gossip peer", {{"err", st.error()}, {"peer", addr}});
  }
  if (std::ranges::find(peers, addr) != peers.end()) return;
  peers.push_back(addr);
  if (Status st = store_.SetConfig(ctx, kGossipPeersKey, Json(peers).dump()); !st)
    log_.Warn("remember gossip peer", {{"err", st.error()}, {"peer", addr}});
}

void Node::notePeerLeft(const gossip::Member& m) {
  if (m.name == cfg_.NodeName) return;
  {
    // This node's own leave (a stop, a leave of the cluster) says nothing of the others.
    std::lock_guard lock(mlMu_);
    if (gossipStopped_) return;
  }
  const std::string addr = m.Addr().ToString();
  Context ctx = Context::Background().WithTimeout(kStoreLimit);
  std::lock_guard lock(peersMu_);
  std::map<std::string, Time> left = decodeLeft(store_.GetConfig(ctx, kGossipPeersLeftKey));
  left[addr] = Clock::Real().Now();
  if (Status st = store_.SetConfig(ctx, kGossipPeersLeftKey, encodeLeft(left)); !st)
    log_.Warn("note gossip peer left", {{"err", st.error()}, {"peer", addr}});
}

// Only the time a peer was seen to leave counts: a node that was down itself
// for longer keeps its peers, which may well be up.
void Node::forgetLongGonePeers(const Context& ctx) {
  std::lock_guard lock(peersMu_);
  std::map<std::string, Time> left = decodeLeft(store_.GetConfig(ctx, kGossipPeersLeftKey));
  if (left.empty()) return;
  std::vector<std::string> peers = decodePeers(store_.GetConfig(ctx, kGossipPeersKey));
  const Time before = Clock::Real().Now() - kForgetPeerAfter;
  std::vector<std::string> kept;
  for (const std::string& p : peers) {
    auto it = left.find(p);
    if (it != left.end() && it->second < before) {
      log_.Info("cluster: forgetting peer gone for a day", {{"peer", p}});
      continue;
    }
    kept.push_back(p);
  }
  // The times of peers no longer stored go with them.
  size_t noted = left.size();
  std::erase_if(left,
                [&](const auto& e) { return std::ranges::find(kept, e.first) == kept.end(); });
  if (kept.size() == peers.size() && left.size() == noted) return;
  if (kept.size() != peers.size()) {
    if (Status st = store_.SetConfig(ctx, kGossipPeersKey, Json(kept).dump()); !st) {
      log_.Warn("forget gossip peers", {{"err", st.error()}});
      return;
    }
  }
  if (Status st = store_.SetConfig(ctx, kGossipPeersLeftKey, encodeLeft(left)); !st)
    log_.Warn("forget gossip peers", {{"err", st.error()}});
}

// Peers leave a member without an API address out of every cluster-wide read
// (segments, exports) and say nothing of it, so it is said here, once for
// each such member, as soon as it has a live member beside it.
void Node::warnMembersWithoutAPIAddress() {
  std::vector<gossip::Member> live = members();
  if (live.size() < 2) return;
  for (const gossip::Member& m : live) {
    if (!APIAddressFromMeta(m.meta).empty()) continue;
    if (!warnedNoAPIAddress_.insert(m.name).second) continue;
    log_.Warn(
        "cluster: member advertises no API address, cluster-wide reads leave it out; "
        "set NVR_API_ADDRESS on it",
        {{"node", m.name},
         {"node_id", memberNodeID(m).String()},
         {"local", m.name == cfg_.NodeName}});
  }
}

void Node::SwitchSecret(const std::string& secret) {
  {
    std::lock_guard lock(secretMu_);
    secret_ = secret;
  }
  std::lock_guard lock(mlMu_);
  if (ml_) ml_->SetKey(gossip::GossipKey(secret));
}

std::string Node::ClusterSecret() const {
  std::lock_guard lock(secretMu_);
  return secret_;
}

Status Node::Broadcast(const ClusterEvent& ev) {
  std::string notice;
  try {
    notice = EncodeNotice(ev);
  } catch (const std::exception& e) {
    return Fail(Wrap("marshal envelope", Error(e.what())));
  }
  queue_.Queue(gossip::Broadcast{.msg = gossip::Bytes(notice.begin(), notice.end())});
  return Ok();
}

void Node::NotifyMsg(std::span<const uint8_t> msg) {
  Json j = Json::parse(msg.begin(), msg.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_object()) {
    const Json* env = models::detail::Find(j, "env");
    if (env && env->is_number_integer() && env->get<int64_t>() > 0) {
      const Json* origin = models::detail::Find(j, "o");
      if (origin && origin->is_string() && origin->get<std::string>() == cfg_.NodeID.String())
        return;
      kick();
      return;
    }
  }
  ClusterEvent ev;
  try {
    if (j.is_discarded()) throw std::invalid_argument("not JSON");
    models::from_json(j, ev);
  } catch (const std::exception& e) {
    throttle_.Log(log_, log::Level::Error, "gossip unmarshal failed",
                  {{"err", e.what()}, {"data_len", static_cast<int64_t>(msg.size())}});
    return;
  }
  if (ev.NodeOrigin.IsNil() || ev.EventType.empty()) {
    throttle_.Log(log_, log::Level::Debug, "gossip: ignoring message without origin/type",
                  {{"data_len", static_cast<int64_t>(msg.size())}});
    return;
  }
  if (ev.NodeOrigin == cfg_.NodeID) return;
  enqueueRemoteEvent(std::move(ev));
}

void Node::enqueueRemoteEvent(ClusterEvent ev) {
  std::string type = ev.EventType, origin = ev.NodeOrigin.String();
  if (eventCh_.TrySend(std::move(ev)) == ChanStatus::Ok) return;
  int64_t total = ++dropped_;
  if (total == 1 || total % 100 == 0)
    log_.Warn("remote event queue full, dropping",
              {{"type", type}, {"origin", origin}, {"total_dropped", total}});
}

void Node::processRemoteEvents(const Context& ctx) {
  while (true) {
    auto ev = eventCh_.Recv(ctx);
    if (!ev) break;
    ApplyRemoteEvent(ctx, *ev);
  }
  if (ctx.Done()) drainRemoteEvents();
}

void Node::drainRemoteEvents() {
  (void)aeDone_.Recv(Context::Background());  // no pull applies events any more
  if (eventCh_.Len() == 0) return;
  log_.Info("draining remote event queue", {{"remaining", static_cast<int64_t>(eventCh_.Len())}});
  Context ctx = Context::Background().WithTimeout(kDrainLimit);
  int64_t drained = 0;
  while (true) {
    if (ctx.Done()) {
      log_.Warn("drain timeout, events lost",
                {{"drained", drained}, {"remaining", static_cast<int64_t>(eventCh_.Len())}});
      return;
    }
    auto ev = eventCh_.TryRecv();
    if (!ev) {
      log_.Info("drain complete", {{"drained", drained}});
      return;
    }
    ApplyRemoteEvent(ctx, *ev);
    ++drained;
  }
}

void Node::ApplyRemoteEvent(const Context& ctx, const ClusterEvent& ev) {
  if (!persistAndApply(ctx, ev)) return;
  std::shared_lock lock(listenerMu_);
  for (const EventListener& l : listeners_) l(ev);
}

bool Node::persistAndApply(const Context& ctx, const ClusterEvent& ev) {
  std::lock_guard lock(applyMu_);
  Result<bool> added = store_.AppendRemoteEvent(ctx, ev);
  if (!added) {
    // A peer can send these at will: throttled.
    const bool tooLarge = Is(added.error(), storage::ErrEventTooLarge);
    throttle_.Log(log_, tooLarge ? log::Level::Warn : log::Level::Error,
                  tooLarge ? "apply remote event: refused" : "apply remote event: save",
                  {{"err", added.error()},
                   {"seq", ev.Seq},
                   {"type", ev.EventType},
                   {"origin", ev.NodeOrigin.String()}});
    return false;
  }
  if (!*added) return false;
  // An old event pulled again after compaction removed it here must not undo
  // what a later event about the same thing did.
  Result<bool> superseded = Superseded(ctx, store_, ev);
  if (!superseded) {
    throttle_.Log(log_, log::Level::Error, "apply remote event: check superseded",
                  {{"err", superseded.error()}, {"seq", ev.Seq}, {"type", ev.EventType}});
  } else if (*superseded) {
    throttle_.Log(log_, log::Level::Debug, "apply remote event: superseded, not applied",
                  {{"seq", ev.Seq}, {"type", ev.EventType}, {"origin", ev.NodeOrigin.String()}});
    return false;
  }
  std::optional<bool> rebalance =
      ApplyEvent(ctx, ApplyTarget{store_, capture_, log_, throttle_}, ev);
  if (!rebalance) {
    throttle_.Log(log_, log::Level::Debug, "unhandled event type, triggering rebalance",
                  {{"type", ev.EventType}});
    rebalancer_.ScheduleRebalance();
  } else if (*rebalance) {
    rebalancer_.ScheduleRebalance();
  }
  return true;
}

void Node::OnEvent(EventListener listener) {
  std::unique_lock lock(listenerMu_);
  listeners_.push_back(std::move(listener));
}

std::vector<gossip::Member> Node::members() const {
  std::shared_ptr<gossip::Membership> ml;
  {
    std::lock_guard lock(mlMu_);
    ml = ml_;
  }
  return ml ? ml->Members() : std::vector<gossip::Member>{};
}

models::UUID Node::memberNodeID(const gossip::Member& m) const {
  models::UUID id = NodeIDFromMeta(m.meta);
  if (id.IsNil() && m.name == cfg_.NodeName) return cfg_.NodeID;
  return id;
}

std::vector<Member> Node::LiveMembers() const {
  std::vector<Member> out;
  for (const gossip::Member& m : members()) out.push_back(Member{m.name, memberNodeID(m)});
  return out;
}

std::vector<models::Node> Node::LiveNodes() const {
  std::vector<models::Node> out;
  Time now = Clock::Real().Now();
  for (const gossip::Member& m : members()) {
    out.push_back(models::Node{.ID = memberNodeID(m),
                               .Address = m.Addr().ToString(),
                               .Name = m.name,
                               .Status = std::string(models::kNodeAlive),
                               .LastSeen = now,
                               .APIAddress = APIAddressFromMeta(m.meta)});
  }
  return out;
}

models::UUID Node::AssignNode(const models::UUID& cameraID) const {
  std::vector<Member> ms = LiveMembers();
  const Member* winner = AssignMember(ms, cameraID);
  if (!winner || winner->NodeID.IsNil()) return cfg_.NodeID;
  return winner->NodeID;
}

std::string Node::LocalGossipAddr() const {
  std::lock_guard lock(mlMu_);
  return ml_ ? ml_->LocalGossipAddr() : std::string();
}

std::vector<SyncPeer> Node::SyncPeers() const {
  std::vector<SyncPeer> out;
  for (const gossip::Member& m : members()) {
    models::UUID id = memberNodeID(m);
    if (id == cfg_.NodeID) continue;
    uint16_t port = SyncPortFromMeta(m.meta);
    if (port == 0) continue;
    out.push_back(SyncPeer{m.name, id, "http://" + gossip::Endpoint{m.ip, port}.ToString()});
  }
  return out;
}

}  // namespace nvr::cluster
