#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "server/platform/gossip/membership.h"
#include "server/platform/gossip/simulator.h"

namespace nvr::gossip {

// A member's delegate in the simulator: it records what the membership tells
// it and offers user broadcasts from a queue with multiplier 3, as the cluster
// layer does.
class SimRecorder final : public Delegate, public EventDelegate {
 public:
  struct Event {
    char kind;  // 'j'oin, 'l'eave, 'u'pdate
    Member m;
  };

  SimRecorder() : queue_(3, [this] { return members_ ? members_->NumMembers() : 1; }) {}

  void Attach(const Membership* m) { members_ = m; }
  void SetMeta(Bytes meta) { meta_ = std::move(meta); }
  void Broadcast(Bytes msg) {
    queue_.Queue(gossip::Broadcast{std::move(msg), std::nullopt, nullptr});
  }
  size_t Queued() const { return queue_.Len(); }

  const std::vector<Bytes>& Messages() const { return msgs_; }
  const std::vector<Event>& Events() const { return events_; }
  int Count(char kind, const std::string& name) const;

  Bytes NodeMeta(size_t) override { return meta_; }
  void NotifyMsg(std::span<const uint8_t> msg) override {
    msgs_.emplace_back(msg.begin(), msg.end());
  }
  std::vector<Bytes> GetBroadcasts(size_t overhead, size_t limit) override {
    return queue_.Get(overhead, limit);
  }
  Bytes LocalState(bool) override { return {}; }
  void MergeRemoteState(std::span<const uint8_t>, bool) override {}
  void NotifyJoin(const Member& m) override { events_.push_back({'j', m}); }
  void NotifyLeave(const Member& m) override { events_.push_back({'l', m}); }
  void NotifyUpdate(const Member& m) override { events_.push_back({'u', m}); }

 private:
  BroadcastQueue queue_;
  const Membership* members_ = nullptr;
  Bytes meta_;
  std::vector<Bytes> msgs_;
  std::vector<Event> events_;
};

// Members on the in-memory network under one virtual clock, at 10.0.0.i:7946.
class SimCluster {
 public:
  struct Node {
    std::string name;
    Endpoint at;
    SimRecorder rec;
    std::unique_ptr<Transport> transport;
    std::unique_ptr<Membership> m;
    bool down = false;              // crashed or shut down
    std::vector<std::string> logs;  // the messages it logged, in order
  };

  explicit SimCluster(uint64_t seed = 1, Timing timing = Timing::Lan())
      : net_(clock_, seed), timing_(timing), seed_(seed) {}
  ~SimCluster();

  SimClock& Clock() { return clock_; }
  MemNetwork& Net() { return net_; }
  Node& operator[](size_t i) { return *nodes_.at(i); }
  size_t Size() const { return nodes_.size(); }

  // A new member (not yet joined); `index` picks its address.
  Result<Node*> Add(std::string name, int index, Key key = GossipKey("sim"), Bytes meta = {});
  // Add(...) for i in [0, n), each joining node 0; fails on the first error.
  Status Start(int n);

  Result<int> Join(Node& n, const std::vector<std::string>& peers);
  Status Leave(Node& n, std::chrono::milliseconds limit);
  // Ends the node's membership without a leave (a crash); its record stays.
  void Crash(Node& n);

  // The state `observer` holds for `name`, if any member record is listed.
  std::optional<Member::State> StateOf(Node& observer, const std::string& name) const;
  // True when every member still running lists exactly `n` members.
  bool AllSee(size_t n) const;

 private:
  SimClock clock_;
  MemNetwork net_;
  Timing timing_;
  uint64_t seed_;
  std::deque<std::unique_ptr<Node>> nodes_;
};

Endpoint SimAddress(int index);

}  // namespace nvr::gossip
