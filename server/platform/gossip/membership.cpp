/*
 * Keeps the table of cluster members current by probing, gossip and state exchange in the style of
 * SWIM. A packet passes from onPacket through handle to the merge functions, which change the
 * table, publish a snapshot, queue the news for other members and hand events to the dispatcher.
 * Four self-renewing timers drive probing, gossip, push-pull and reconnection. Once started, this
 * state is worked on in the clock's sequence, while other threads read the snapshot, key and
 * statistics under their own locks. Start needs the Impl in a shared_ptr; Shutdown ends the timers
 * and streams first, then the transport, then the dispatcher.
 */
#include <algorithm>
#include <cmath>

#include "server/platform/gossip/membership_impl.h"

namespace nvr::gossip {

namespace {

using State = Member::State;

constexpr auto kConflictLogEvery = std::chrono::minutes(1);
constexpr auto kAuthLogEvery = std::chrono::seconds(10);
// How long a user message is remembered so that its repeats are not
// delivered again; far longer than one takes to die out.
constexpr auto kUserSeenFor = std::chrono::minutes(1);
// These two bound the maps that incoming packets fill. At the first limit expired entries go, or
// failing that the first in iteration order, which need not be the oldest; at the second the whole
// map is cleared.
constexpr size_t kMaxUserSeen = 65536;
constexpr size_t kMaxAuthLogSources = 1024;

uint64_t contentHash(std::span<const uint8_t> data) {
  // FNV-1a: repeats are told apart, not adversaries (packets are authenticated).
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t b : data) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

}  // namespace

// The initializers read the members cfg_, ownTransport_ and ownClock_, since the parameters have
// been moved from. Those members must therefore be declared ahead of the ones built from them.
Membership::Impl::Impl(Config cfg, Endpoint advertise, Bytes meta,
                       std::unique_ptr<Transport> ownTransport, std::unique_ptr<Clock> ownClock)
    : cfg_(std::move(cfg)),
      advertise_(advertise),
      meta_(std::move(meta)),
      ownTransport_(std::move(ownTransport)),
      ownClock_(std::move(ownClock)),
      transport_(ownTransport_ ? ownTransport_.get() : cfg_.transport),
      clock_(ownClock_ ? ownClock_.get() : cfg_.clock),
      dispatch_(cfg_.callbacks_on_clock ? clock_ : nullptr),
      queue_(cfg_.timing.membership_retransmit_mult, [this] { return numNodes_.load(); }),
      relay_(3, [this] { return numNodes_.load(); }),
      key_(cfg_.key),
      rng_(cfg_.seed != 0 ? cfg_.seed : std::random_device{}()) {
  // A random start makes it unlikely that a late ack meant for an earlier process on this address
  // matches one of our probes.
  seq_ = uint32_t(rng_());
}

Membership::Impl::~Impl() { dispatch_.Stop(); }

// Returns a copy, so packets are sealed and opened without holding the lock. A new key applies
// from the next call on.
Key Membership::Impl::key() const {
  std::lock_guard lock(keyMu_);
  return key_;
}

void Membership::Impl::SetKey(const Key& k) {
  std::lock_guard lock(keyMu_);
  key_ = k;
}

Stats Membership::Impl::GetStats() const {
  std::lock_guard lock(statsMu_);
  return stats_;
}

void Membership::Impl::log(std::string_view level, std::string_view msg,
                           std::vector<std::pair<std::string, std::string>> attrs) {
  if (cfg_.log) cfg_.log(level, msg, std::move(attrs));
}

void Membership::Impl::Start() {
  Node local;
  local.m = Member{cfg_.name, advertise_.ip, advertise_.port, meta_, State::Alive, 0};
  local.changed = clock_->Now();
  // The local record goes in before the transport handlers are set, because refute looks it up
  // with at() and would throw if it were absent.
  nodes_.emplace(cfg_.name, local);
  publish();
  if (cfg_.events) dispatch_.Event([ev = cfg_.events, m = local.m] { ev->NotifyJoin(m); });

  // The handlers hold only weak pointers, so the transport does not keep the Impl alive. The work
  // itself is posted to the clock, away from the transport's callback.
  transport_->OnPacket([w = weak_from_this()](const Endpoint& from, Bytes d, TimePoint) {
    if (auto self = w.lock()) {
      self->clock_->Post(self->inSequence(
          [from, d = std::move(d)](Impl& s) mutable { s.onPacket(from, std::move(d)); }));
    }
  });
  // A stream nobody will serve is closed, not dropped, so that its peer's
  // read ends at once.
  transport_->OnStream([w = weak_from_this()](StreamPtr st) {
    auto self = w.lock();
    if (!self) return st->Close();
    // Checked a second time when the posted work runs, since the Impl may have been shut down or
    // destroyed in between.
    self->clock_->Post([w, st] {
      auto impl = w.lock();
      if (!impl || impl->down_) return st->Close();
      impl->onStream(st);
    });
  });

  // Staggered, so that members started together do not probe in lockstep.
  const Timing& t = cfg_.timing;
  auto stagger = [&](Duration d) {
    return Duration(std::uniform_int_distribution<int64_t>(0, d.count())(rng_));
  };
  // The lambda captures locals of Start by reference, so it must have finished by the time Run
  // returns.
  clock_->Run(inSequence([&](Impl& s) {
    s.probeTimer_ =
        s.clock_->After(stagger(t.probe_interval), s.inSequence([](Impl& i) { i.probeTick(); }));
    s.gossipTimer_ =
        s.clock_->After(stagger(t.gossip_interval), s.inSequence([](Impl& i) { i.gossipTick(); }));
    s.pushPullTimer_ =
        s.clock_->After(t.push_pull_interval, s.inSequence([](Impl& i) { i.pushPullTick(); }));
    s.reconnectTimer_ =
        s.clock_->After(t.reconnect_interval, s.inSequence([](Impl& i) { i.reconnectTick(); }));
  }));
}

// ---- snapshot

void Membership::Impl::publish() {
  // Has to follow each change to nodes_ that readers should see. The local node is listed whatever
  // its state, others only while live, and a suspect still counts as live: with ourselves, one
  // suspect and one dead member the list has two entries. It is built before the lock is taken, so
  // readers wait only for the moves.
  std::vector<Member> listed;
  Member local;
  for (const auto& [name, n] : nodes_) {
    if (name == cfg_.name) {
      local = n.m;
      listed.push_back(n.m);
    } else if (isLive(n.m.state)) {
      listed.push_back(n.m);
    }
  }
  numNodes_.store(int(listed.size()));
  std::lock_guard lock(snapMu_);
  snapshot_ = std::move(listed);
  localSnap_ = std::move(local);
}

std::vector<Member> Membership::Impl::Members() const {
  std::lock_guard lock(snapMu_);
  return snapshot_;
}

int Membership::Impl::NumMembers() const {
  std::lock_guard lock(snapMu_);
  return int(snapshot_.size());
}

Member Membership::Impl::LocalNode() const {
  std::lock_guard lock(snapMu_);
  return localSnap_;
}

// ---- receiving

void Membership::Impl::onPacket(const Endpoint& from, Bytes datagram) {
  {
    std::lock_guard lock(statsMu_);
    ++stats_.packets_received;
    stats_.bytes_received += datagram.size();
  }
  // Opening comes before decoding, so bytes that do not authenticate under the current key are
  // counted and not parsed.
  auto body = wire::OpenPacket(key(), datagram);
  if (!body) {
    {
      std::lock_guard lock(statsMu_);
      ++stats_.auth_failures;
    }
    if (lastAuthLog_.size() >= kMaxAuthLogSources) lastAuthLog_.clear();
    auto& last = lastAuthLog_[from.ip];
    // A default TimePoint marks an address not logged yet. The limit is per IP address, so a
    // sender that changes ports still gets one line per interval. Clearing the map above costs at
    // most some repeated lines.
    if (last == TimePoint{} || clock_->Now() - last >= kAuthLogEvery) {
      last = clock_->Now();
      log("debug", "gossip: dropped unauthenticated packet", {{"from", from.ToString()}});
    }
    return;
  }
  auto msgs = wire::DecodeBody(*body);
  if (!msgs) {
    {
      std::lock_guard lock(statsMu_);
      ++stats_.malformed;
    }
    log("warn", "gossip: malformed packet",
        {{"from", from.ToString()}, {"err", msgs.error().Message()}});
    return;
  }
  for (wire::Message& m : *msgs) {
    if (down_) return;
    handle(from, m);
  }
  tellSuspect(from);
}

// A member we suspect has just been heard from: it is told directly, so that
// it refutes without waiting for the accusation to reach it by gossip (which
// may have been spent while a partition lasted).
void Membership::Impl::tellSuspect(const Endpoint& from) {
  if (down_ || leaving_) return;
  TimePoint now = clock_->Now();
  for (auto& [name, n] : nodes_) {
    if (n.m.state != State::Suspect || n.m.Addr() != from) continue;
    // One notice per probe interval is enough; without this check each packet from a suspect would
    // be answered with another accusation.
    if (n.told != TimePoint{} && now - n.told < cfg_.timing.probe_interval) return;
    n.told = now;
    send(from, {wire::Encode(wire::Suspect{n.m.incarnation, name, cfg_.name})});
    return;
  }
}

void Membership::Impl::handle(const Endpoint& from, wire::Message& m) {
  if (auto* p = std::get_if<wire::Ping>(&m)) return onPing(from, *p);
  if (auto* p = std::get_if<wire::IndirectPing>(&m)) return onIndirectPing(from, *p);
  if (auto* p = std::get_if<wire::Ack>(&m)) return onAck(*p);
  if (auto* p = std::get_if<wire::Alive>(&m)) return aliveMsg(*p);
  if (auto* p = std::get_if<wire::Suspect>(&m)) {
    // The accusation is applied before it is answered, so that the answer carries the raised
    // incarnation. Accused at 4 while we are at 4, we move to 5 and reply with 5; an outdated
    // accusation at 3 changes nothing and is answered with 4.
    suspectMsg(*p);
    return answerAccusation(from, p->name);
  }
  if (auto* p = std::get_if<wire::Dead>(&m)) {
    deadMsg(*p);
    return answerAccusation(from, p->name);
  }
  if (auto* p = std::get_if<wire::User>(&m)) return onUser(*p);
  // Push-pull and error messages belong to streams; in a datagram they are ignored.
}

// Whoever passes on an accusation against us gets our current record
// directly, so that a refutation whose gossip missed it still arrives.
void Membership::Impl::answerAccusation(const Endpoint& from, const std::string& name) {
  // While leaving we stay silent, as an Alive record would contradict our own departure.
  if (name != cfg_.name || leaving_) return;
  send(from, {wire::Encode(wire::Alive{incarnation_, cfg_.name, advertise_, meta_})});
}

void Membership::Impl::onPing(const Endpoint& from, const wire::Ping& m) {
  // An address reused by another node: the prober meant someone else.
  if (!m.target.empty() && m.target != cfg_.name) return;
  send(from, {wire::Encode(wire::Ack{m.seq})});
}

void Membership::Impl::onIndirectPing(const Endpoint& from, const wire::IndirectPing& m) {
  // The relay probes under a number of its own, because the requester's could clash with one of
  // our pending probes. A request numbered 7 may go out as 912; the ack for 912 then sends an ack
  // for 7 back. If the target stays silent, the entry expires and the requester hears nothing from
  // us.
  uint32_t seq = nextSeq();
  uint32_t original = m.seq;
  expectAck(seq, cfg_.timing.probe_timeout,
            [this, from, original] { send(from, {wire::Encode(wire::Ack{original})}); });
  send(m.target, {wire::Encode(wire::Ping{seq, m.target_name, cfg_.name, advertise_})});
}

void Membership::Impl::onAck(const wire::Ack& m) {
  auto it = acks_.find(m.seq);
  if (it == acks_.end()) return;
  AckWait w = std::move(it->second);
  // Removed before the callback runs, so a second ack for the same number, for instance one direct
  // and one relayed, finds nothing and is ignored.
  acks_.erase(it);
  clock_->Cancel(w.expiry);
  w.on_ack();
}

void Membership::Impl::expectAck(uint32_t seq, Duration within, std::function<void()> on_ack) {
  AckWait w;
  w.on_ack = std::move(on_ack);
  // Expiry only forgets the entry and tells nobody. A caller that must act on a missing ack sets
  // its own timer, as probeTick does.
  w.expiry = clock_->After(within, inSequence([seq](Impl& s) { s.acks_.erase(seq); }));
  acks_[seq] = std::move(w);
}

void Membership::Impl::onUser(wire::User& m) {
  if (m.origin == cfg_.name) return;
  TimePoint now = clock_->Now();
  // The origin is part of the key, so equal bytes from two nodes count as two messages, while the
  // same bytes from one node are delivered once for as long as they are remembered.
  auto key = std::pair{m.origin, contentHash(m.data)};
  if (seenUser_.contains(key)) return;
  if (seenUser_.size() >= kMaxUserSeen) {
    std::erase_if(seenUser_, [&](const auto& e) { return now - e.second >= kUserSeenFor; });
    if (seenUser_.size() >= kMaxUserSeen) seenUser_.erase(seenUser_.begin());
  }
  seenUser_.emplace(key, now);
  // Encoded before m.data is moved into the callback below; in the other order the relay would
  // pass on moved-from data. Relaying also happens without a delegate.
  relay_.Queue(Broadcast{wire::Encode(m), std::nullopt, nullptr});
  if (cfg_.delegate == nullptr) return;
  bool queued =
      dispatch_.Message([d = cfg_.delegate, data = std::move(m.data)] { d->NotifyMsg(data); });
  // Only the local delivery is lost: the message is already queued for others and remembered as
  // seen, so a repeat soon after is not delivered either.
  if (!queued) {
    std::lock_guard lock(statsMu_);
    ++stats_.user_dropped;
  }
}

// ---- merging

void Membership::Impl::broadcast(const std::string& name, const wire::Message& m) {
  queue_.Queue(Broadcast{wire::Encode(m), name, nullptr});
}

void Membership::Impl::conflict(const std::string& name, const Endpoint& known,
                                const Endpoint& claimed) {
  TimePoint now = clock_->Now();
  auto& last = lastConflictLog_[name];
  if (last != TimePoint{} && now - last < kConflictLogEvery) return;
  last = now;
  log("error", "gossip: conflicting address for member",
      {{"name", name}, {"known", known.ToString()}, {"claimed", claimed.ToString()}});
}

void Membership::Impl::refute(uint32_t heard) {
  // The new number must exceed both ours and the one heard, because receivers ignore an Alive that
  // is not strictly newer. At 3 and hearing 7 we go to 8; at 3 and hearing 3, to 4.
  incarnation_ = std::max(incarnation_, heard) + 1;
  Node& self = nodes_.at(cfg_.name);
  self.m.incarnation = incarnation_;
  self.m.state = State::Alive;
  publish();
  broadcast(cfg_.name, wire::Alive{incarnation_, cfg_.name, advertise_, meta_});
}

void Membership::Impl::aliveMsg(const wire::Alive& a) {
  if (a.name == cfg_.name) {
    // Never refute our name at another address: two nodes bumping incarnations
    // against each other would never stop.
    if (a.addr != advertise_) return conflict(a.name, advertise_, a.addr);
    if (leaving_) return;
    // Others may hold a newer record of us, as after a restart, when ours begins at 0 again, or
    // one with an equal number but other metadata. Raising our incarnation lets the current record
    // replace it.
    if (a.incarnation > incarnation_ || (a.incarnation == incarnation_ && a.meta != meta_)) {
      refute(a.incarnation);
    }
    return;
  }
  TimePoint now = clock_->Now();
  auto it = nodes_.find(a.name);
  if (it == nodes_.end()) {
    Node n;
    n.m = Member{a.name, a.addr.ip, a.addr.port, a.meta, State::Alive, a.incarnation};
    n.changed = now;
    nodes_.emplace(a.name, n);
    // New members are probed soon, not after a whole pass.
    size_t from = std::min(probeNext_, probeOrder_.size());
    // The place is drawn from the part not yet probed, end included: with the cursor at 3 and ten
    // names, it is 3 to 10. Ahead of the cursor the name would wait for the next shuffle.
    size_t at = from + size_t(rng_() % (probeOrder_.size() - from + 1));
    probeOrder_.insert(probeOrder_.begin() + long(at), a.name);
    publish();
    broadcast(a.name, a);
    if (cfg_.events) dispatch_.Event([ev = cfg_.events, m = n.m] { ev->NotifyJoin(m); });
    return;
  }
  Node& n = it->second;
  if (n.m.Addr() != a.addr) {
    // A live member keeps its address whatever incarnation the claim carries. For one that is down
    // the number is not compared, since a restarted node begins low.
    if (isLive(n.m.state)) return conflict(a.name, n.m.Addr(), a.addr);
    // A dead or left member at a new address is a restarted node taking its name over.
  } else if (a.incarnation <= n.m.incarnation) {
    // A tie loses, so a suspicion at incarnation 5 is lifted only by an Alive at 6 or more.
    // Repeated gossip also stops here and is not queued again.
    return;
  }
  bool wasDown = !isLive(n.m.state);
  bool metaChanged = n.m.meta != a.meta;
  clock_->Cancel(n.suspicion);
  n.suspicion = 0;
  n.m.ip = a.addr.ip;
  n.m.port = a.addr.port;
  n.m.meta = a.meta;
  n.m.incarnation = a.incarnation;
  n.m.state = State::Alive;
  n.changed = now;
  publish();
  broadcast(a.name, a);
  if (cfg_.events == nullptr) return;
  // A suspect that clears itself was still live, so users hear of it only if its metadata changed.
  // Coming back from Dead or Left is reported as a join.
  if (wasDown) {
    dispatch_.Event([ev = cfg_.events, m = n.m] { ev->NotifyJoin(m); });
  } else if (metaChanged) {
    dispatch_.Event([ev = cfg_.events, m = n.m] { ev->NotifyUpdate(m); });
  }
}

void Membership::Impl::suspectMsg(const wire::Suspect& s) {
  auto it = nodes_.find(s.name);
  if (it == nodes_.end() || !isLive(it->second.m.state)) return;
  Node& n = it->second;
  // An equal incarnation is enough to accuse, though not to clear: Suspect at 5 overrides Alive at
  // 5.
  if (s.incarnation < n.m.incarnation) return;
  if (s.name == cfg_.name) {
    if (!leaving_) refute(s.incarnation);
    return;
  }
  // Further accusations neither restart the running timer nor spread again.
  if (n.m.state == State::Suspect) return;
  n.m.state = State::Suspect;
  n.m.incarnation = s.incarnation;
  n.changed = clock_->Now();
  startSuspicion(n);
  publish();
  broadcast(s.name, s);
}

void Membership::Impl::startSuspicion(Node& n) {
  // The timer remembers name and incarnation instead of the node, which may be gone when it fires.
  // If the member has since refuted, state or incarnation differs and nothing happens.
  n.suspicion = clock_->After(
      suspicionTimeout(), inSequence([name = n.m.name, inc = n.m.incarnation](Impl& s) {
        auto it = s.nodes_.find(name);
        if (it == s.nodes_.end()) return;
        Node& suspect = it->second;
        suspect.suspicion = 0;
        if (suspect.m.state != State::Suspect || suspect.m.incarnation != inc) return;
        s.deadMsg(wire::Dead{inc, name, s.cfg_.name});
      }));
}

void Membership::Impl::deadMsg(const wire::Dead& d) {
  auto it = nodes_.find(d.name);
  // A member already down is skipped, so each departure gives one leave event and repeats are not
  // gossiped on.
  if (it == nodes_.end() || !isLive(it->second.m.state)) return;
  Node& n = it->second;
  if (d.incarnation < n.m.incarnation) return;
  if (d.name == cfg_.name) {
    if (!leaving_) refute(d.incarnation);
    return;
  }
  clock_->Cancel(n.suspicion);
  n.suspicion = 0;
  // A notice sent in the member's own name is a voluntary leave: node-3 reporting node-3 gives
  // Left, node-1 reporting node-3 gives Dead. Only Dead members are tried again by reconnectTick.
  n.m.state = d.from == d.name ? State::Left : State::Dead;
  n.m.incarnation = d.incarnation;
  n.changed = clock_->Now();
  publish();
  broadcast(d.name, d);
  if (cfg_.events) dispatch_.Event([ev = cfg_.events, m = n.m] { ev->NotifyLeave(m); });
}

// ---- sending

Bytes Membership::Impl::piggyback(std::vector<Bytes> parts) {
  // Fills the packet up to kMaxBody in order of importance: the caller's parts, which are not
  // dropped, then member news, relayed user messages and our own user messages. Each part costs
  // its size plus two bytes, so parts of 30 and 50 bytes bring the total to 2 + 32 + 52 = 86.
  constexpr size_t kCompoundHeader = 2, kPartLength = 2, kUserHeader = 1 + 2;
  size_t used = kCompoundHeader;
  for (const Bytes& p : parts) used += kPartLength + p.size();
  auto add = [&](std::vector<Bytes> more) {
    for (Bytes& b : more) {
      // A delegate that ignores the limit loses what does not fit.
      if (parts.size() == 255 || used + kPartLength + b.size() > wire::kMaxBody) continue;
      used += kPartLength + b.size();
      parts.push_back(std::move(b));
    }
  };
  if (used < wire::kMaxBody) add(queue_.Get(kPartLength, wire::kMaxBody - used));
  if (used < wire::kMaxBody) add(relay_.Get(kPartLength, wire::kMaxBody - used));
  // What a user message costs beyond its data: with a six-byte node name, 2 + 3 + 1 + 6 = 12
  // bytes.
  size_t userOverhead = kPartLength + kUserHeader + 1 + cfg_.name.size();
  if (cfg_.delegate != nullptr && used + userOverhead < wire::kMaxBody) {
    std::vector<Bytes> user;
    // This delegate call runs directly in the protocol's sequence, not through the dispatcher,
    // because the data is needed for this packet. The delegate must expect it alongside its other
    // callbacks.
    for (Bytes& data : cfg_.delegate->GetBroadcasts(userOverhead, wire::kMaxBody - used)) {
      user.push_back(wire::Encode(wire::User{cfg_.name, std::move(data)}));
    }
    add(std::move(user));
  }
  if (parts.empty()) return {};
  return wire::EncodeCompound(parts);
}

void Membership::Impl::send(const Endpoint& to, std::vector<Bytes> parts) {
  Bytes body = piggyback(std::move(parts));
  if (body.empty()) return;
  Bytes datagram = wire::SealPacket(key(), body);
  {
    std::lock_guard lock(statsMu_);
    ++stats_.packets_sent;
    stats_.bytes_sent += datagram.size();
  }
  transport_->SendPacket(to, std::move(datagram));
}

// ---- periodic work

int Membership::Impl::liveCount() const {
  int n = 0;
  for (const auto& [name, node] : nodes_) n += isLive(node.m.state) ? 1 : 0;
  return n;
}

Duration Membership::Impl::suspicionTimeout() const {
  // Up to ten live members the factor is 1; it is 2 at 100 and 3 at 1000. With a multiplier of 4
  // and a probe interval of one second, 100 members would give 8 seconds. The inner max keeps
  // log10 away from zero.
  double scale = std::max(1.0, std::log10(double(std::max(liveCount(), 1))));
  return std::chrono::duration_cast<Duration>(cfg_.timing.suspicion_mult * scale *
                                              cfg_.timing.probe_interval);
}

const Membership::Impl::Node* Membership::Impl::nextProbeTarget() {
  // The first pass finishes the current order, then the list is rebuilt from live members and
  // shuffled for the second. Each member thus gets its turn before any comes round again, and null
  // means there is nobody to probe. The list holds names, so members that went down meanwhile are
  // skipped at lookup.
  for (int pass = 0; pass < 2; ++pass) {
    while (probeNext_ < probeOrder_.size()) {
      auto it = nodes_.find(probeOrder_[probeNext_++]);
      if (it != nodes_.end() && it->first != cfg_.name && isLive(it->second.m.state)) {
        return &it->second;
      }
    }
    probeOrder_.clear();
    for (const auto& [name, n] : nodes_) {
      if (name != cfg_.name && isLive(n.m.state)) probeOrder_.push_back(name);
    }
    std::shuffle(probeOrder_.begin(), probeOrder_.end(), rng_);
    probeNext_ = 0;
  }
  return nullptr;
}

// The pointers lead into nodes_, so they must be used before an entry can be erased. If fewer than
// k members qualify, all of them are returned.
std::vector<const Membership::Impl::Node*> Membership::Impl::randomMembers(
    size_t k, const std::function<bool(const Node&)>& ok) {
  std::vector<const Node*> all;
  for (const auto& [name, n] : nodes_) {
    if (name != cfg_.name && ok(n)) all.push_back(&n);
  }
  std::shuffle(all.begin(), all.end(), rng_);
  if (all.size() > k) all.resize(k);
  return all;
}

void Membership::Impl::probeTick() {
  const Timing& t = cfg_.timing;
  // Rearmed first, so that the early returns below do not end the probing for good.
  probeTimer_ = clock_->After(t.probe_interval, inSequence([](Impl& s) { s.probeTick(); }));
  if (leaving_) return;
  const Node* target = nextProbeTarget();
  if (target == nullptr) return;
  // Copied out of the record, which may change or vanish before the timers below fire.
  std::string name = target->m.name;
  Endpoint addr = target->m.Addr();
  uint32_t inc = target->m.incarnation;
  auto acked = std::make_shared<bool>(false);
  uint32_t seq = nextSeq();
  // Registered before the ping goes out, and for the whole interval, so that an ack later than
  // probe_timeout still counts.
  expectAck(seq, t.probe_interval, [acked] { *acked = true; });

  std::vector<Bytes> parts{wire::Encode(wire::Ping{seq, name, cfg_.name, advertise_})};
  // A suspect hears the accusation directly, so that it can refute at once.
  if (target->m.state == State::Suspect) {
    parts.push_back(wire::Encode(wire::Suspect{inc, name, cfg_.name}));
  }
  send(addr, std::move(parts));

  clock_->After(
      t.probe_timeout, inSequence([acked, seq, name, addr](Impl& s) {
        if (*acked) return;
        // With no ack by probe_timeout, a stream ping and indirect pings through other members go
        // out together. They share the sequence number and the flag, so success by one route is
        // enough.
        s.streamPing(addr, name, seq, acked);
        for (const Node* via : s.randomMembers(
                 size_t(s.cfg_.timing.indirect_checks),
                 [&](const Node& n) { return n.m.state == State::Alive && n.m.name != name; })) {
          s.send(via->m.Addr(),
                 {wire::Encode(wire::IndirectPing{seq, addr, name, s.cfg_.name, s.advertise_})});
        }
      }));
  clock_->After(t.probe_interval, inSequence([acked, name](Impl& s) {
                  if (*acked || s.leaving_) return;
                  auto it = s.nodes_.find(name);
                  // Only an Alive member is accused, since a suspect already has its timer
                  // running. The incarnation is read now, because suspectMsg would ignore one that
                  // has fallen behind.
                  if (it == s.nodes_.end() || it->second.m.state != State::Alive) return;
                  s.suspectMsg(wire::Suspect{it->second.m.incarnation, name, s.cfg_.name});
                }));
}

void Membership::Impl::gossipTick() {
  const Timing& t = cfg_.timing;
  gossipTimer_ = clock_->After(t.gossip_interval, inSequence([](Impl& s) { s.gossipTick(); }));
  TimePoint now = clock_->Now();
  auto targets = randomMembers(size_t(t.gossip_nodes), [&](const Node& n) {
    // Members that went down a short while ago still get gossip, so one wrongly declared dead can
    // hear of it and refute.
    return isLive(n.m.state) || now - n.changed < t.gossip_to_the_dead;
  });
  for (const Node* n : targets) {
    // Built anew for each target, as the queues may offer something else each time. An empty body
    // means nothing is left to send, so the remaining targets are skipped too.
    Bytes body = piggyback({});
    if (body.empty()) return;
    Bytes datagram = wire::SealPacket(key(), body);
    {
      std::lock_guard lock(statsMu_);
      ++stats_.packets_sent;
      stats_.bytes_sent += datagram.size();
    }
    transport_->SendPacket(n->m.Addr(), std::move(datagram));
  }
}

void Membership::Impl::pushPullTick() {
  pushPullTimer_ =
      clock_->After(cfg_.timing.push_pull_interval, inSequence([](Impl& s) { s.pushPullTick(); }));
  for (const Node* peer :
       randomMembers(1, [](const Node& n) { return n.m.state == State::Alive; })) {
    exchange(peer->m.Addr());
  }
}

// Both sides of a healed partition hold the other as dead and neither probes
// the dead: an exchange with one of them lets each refute.
void Membership::Impl::reconnectTick() {
  reconnectTimer_ =
      clock_->After(cfg_.timing.reconnect_interval, inSequence([](Impl& s) { s.reconnectTick(); }));
  if (leaving_) return;
  for (const Node* peer :
       randomMembers(1, [](const Node& n) { return n.m.state == State::Dead; })) {
    exchange(peer->m.Addr());
  }
}

void Membership::Impl::exchange(const Endpoint& to) {
  pushPull(to, false, [this, to](Status st) {
    if (!st)
      log("debug", "gossip: push-pull failed",
          {{"peer", to.ToString()}, {"err", st.error().Message()}});
  });
}

// ---- leave, shutdown

void Membership::Impl::finishLeave(const std::shared_ptr<LeaveOp>& op, Status st) {
  // The end of the spread, the time limit and Shutdown can all arrive here; the first takes the
  // callback and later ones find it empty.
  if (!op->done) return;
  clock_->Cancel(op->timer);
  auto done = std::move(op->done);
  // A moved-from std::function has an unspecified state, so it is cleared explicitly, and before
  // the call in case done leads back here.
  op->done = nullptr;
  done(std::move(st));
}

void Membership::Impl::LeaveAsync(std::chrono::milliseconds limit,
                                  std::function<void(Status)> done) {
  if (closed_) return done(Ok());
  clock_->Post([this, w = weak_from_this(), limit, done = std::move(done)]() mutable {
    auto self = w.lock();
    // A second leave gets Ok at once and does not wait for the first to finish spreading.
    if (!self || down_ || leaving_) return done(Ok());
    // Set before anything is announced: from here on, news of our own death is no longer refuted.
    // The raised incarnation makes the notice outrank every earlier Alive record of us.
    leaving_ = true;
    ++incarnation_;
    Node& me = nodes_.at(cfg_.name);
    me.m.incarnation = incarnation_;
    me.m.state = State::Left;
    publish();
    // Our own state is already Left, so this counts the others only; zero means there is nobody to
    // tell.
    if (liveCount() == 0) return done(Ok());
    auto op = std::make_shared<LeaveOp>();
    op->done = std::move(done);
    // Kept so that Shutdown can answer a leave that is still waiting.
    leave_ = op;
    op->timer = clock_->After(
        limit, inSequence([op, limit](Impl& s) {
          s.finishLeave(op, Fail(fmt::format("leave not spread within {} ms", limit.count())));
        }));
    queue_.Queue(Broadcast{wire::Encode(wire::Dead{incarnation_, cfg_.name, cfg_.name}), cfg_.name,
                           [this, w = weak_from_this(), op] {
                             if (w.lock()) {
                               // Posted instead of called directly, so that the user's callback
                               // does not run from inside the queue.
                               clock_->Post(inSequence([op](Impl& s) { s.finishLeave(op, Ok()); }));
                             }
                           }});
  });
}

void Membership::Impl::Shutdown() {
  closed_ = true;
  clock_->Run([this] {
    // A repeated call skips this block but still reaches the transport and the dispatcher below.
    if (down_) return;
    down_ = true;
    for (auto id : {probeTimer_, gossipTimer_, pushPullTimer_, reconnectTimer_}) clock_->Cancel(id);
    for (auto& [seq, w] : acks_) clock_->Cancel(w.expiry);
    // The waiting callbacks may hold a bare this pointer, so they are dropped together with their
    // timers.
    acks_.clear();
    for (auto& [name, n] : nodes_) clock_->Cancel(n.suspicion);
    for (auto& [s, timer] : streams_) {
      clock_->Cancel(timer);
      s->Close();
    }
    streams_.clear();
    expired_.clear();
    for (const auto& op : joins_) {
      // Answered with a failure, so that a caller blocked in Join without a deadline wakes up.
      if (auto done = std::move(op->done)) done(Fail("membership is shut down"));
    }
    joins_.clear();
    if (leave_) finishLeave(leave_, Fail("membership is shut down"));
    // Only the local member remains: the user keeps answering from the list.
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      it = it->first == cfg_.name ? std::next(it) : nodes_.erase(it);
    }
    publish();
  });
  // Not in the sequence: from there the transport could only post its close,
  // and a member started next on this address would find the port still taken.
  transport_->Shutdown();
  // Callbacks already handed in still run before the thread ends. If the first Shutdown came from
  // one of them, a later call waits here for the thread.
  dispatch_.Stop();
}

// ---- the facade

Membership::~Membership() {
  // The Impl is shared and may outlive this object for a moment, so the explicit call is what
  // stops its timers and closes the transport.
  if (impl_) impl_->Shutdown();
}

std::vector<Member> Membership::Members() const { return impl_->Members(); }
int Membership::NumMembers() const { return impl_->NumMembers(); }
Member Membership::LocalNode() const { return impl_->LocalNode(); }
std::string Membership::LocalGossipAddr() const { return impl_->Advertised().ToString(); }
void Membership::SetKey(const Key& key) { impl_->SetKey(key); }
Stats Membership::GetStats() const { return impl_->GetStats(); }
size_t Membership::PendingBroadcasts() const { return impl_->PendingBroadcasts(); }
void Membership::Shutdown() { impl_->Shutdown(); }

void Membership::LeaveAsync(std::chrono::milliseconds limit, std::function<void(Status)> done) {
  impl_->LeaveAsync(limit, std::move(done));
}

}  // namespace nvr::gossip
