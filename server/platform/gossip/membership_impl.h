#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>

#include "server/platform/gossip/dispatcher.h"
#include "server/platform/gossip/membership.h"
#include "server/platform/gossip/wire.h"

namespace nvr::gossip {

inline bool isLive(Member::State s) {
  return s == Member::State::Alive || s == Member::State::Suspect;
}

// The protocol state. Everything but the snapshot, the key and the stats is
// touched only in the clock's sequence.
class Membership::Impl : public std::enable_shared_from_this<Membership::Impl> {
 public:
  Impl(Config cfg, Endpoint advertise, Bytes meta, std::unique_ptr<Transport> ownTransport,
       std::unique_ptr<Clock> ownClock);
  ~Impl();

  void Start();
  void JoinAsync(std::vector<Endpoint> peers, std::vector<std::string> errors,
                 std::function<void(Result<int>)> done);
  void LeaveAsync(std::chrono::milliseconds limit, std::function<void(Status)> done);
  void Shutdown();

  std::vector<Member> Members() const;
  int NumMembers() const;
  Member LocalNode() const;
  Endpoint Advertised() const { return advertise_; }
  void SetKey(const Key& k);
  Stats GetStats() const;
  size_t PendingBroadcasts() const { return queue_.Len(); }
  Clock& clock() { return *clock_; }

 private:
  struct Node {
    Member m;
    TimePoint changed{};
    Clock::TimerId suspicion = 0;
    TimePoint told{};  // when it was last told directly that it is suspected
  };
  struct AckWait {
    std::function<void()> on_ack;
    Clock::TimerId expiry = 0;
  };
  struct JoinOp {
    std::vector<std::string> errors;      // of addresses that did not parse
    std::vector<std::string> peerErrors;  // in the order of the peers
    bool nameTaken = false;               // a peer refused our name
    size_t pending = 0;
    int reached = 0;
    std::function<void(Result<int>)> done;
  };
  struct LeaveOp {
    std::function<void(Status)> done;
    Clock::TimerId timer = 0;
  };

  Key key() const;
  void log(std::string_view level, std::string_view msg,
           std::vector<std::pair<std::string, std::string>> attrs = {});
  // f(*this) in the sequence, unless the membership is gone or shut down.
  template <class F>
  std::function<void()> inSequence(F f) {
    return [w = weak_from_this(), f = std::move(f)]() mutable {
      if (auto self = w.lock(); self && !self->down_) f(*self);
    };
  }

  // Receiving.
  void onPacket(const Endpoint& from, Bytes datagram);
  void handle(const Endpoint& from, wire::Message& m);
  void onPing(const Endpoint& from, const wire::Ping& m);
  void onIndirectPing(const Endpoint& from, const wire::IndirectPing& m);
  void onAck(const wire::Ack& m);
  void onUser(wire::User& m);
  void tellSuspect(const Endpoint& from);
  void answerAccusation(const Endpoint& from, const std::string& name);

  // Merging; `rebroadcast` is false only for the local member's own record.
  void aliveMsg(const wire::Alive& a);
  void suspectMsg(const wire::Suspect& s);
  void deadMsg(const wire::Dead& d);
  void refute(uint32_t heard);
  void conflict(const std::string& name, const Endpoint& known, const Endpoint& claimed);
  void startSuspicion(Node& n);
  void broadcast(const std::string& name, const wire::Message& m);
  void publish();

  // Sending.
  void send(const Endpoint& to, std::vector<Bytes> parts);
  Bytes piggyback(std::vector<Bytes> parts);
  uint32_t nextSeq() { return ++seq_; }
  void expectAck(uint32_t seq, Duration within, std::function<void()> on_ack);

  // Periodic work.
  void probeTick();
  void gossipTick();
  void pushPullTick();
  void reconnectTick();
  const Node* nextProbeTarget();
  void streamPing(const Endpoint& to, const std::string& name, uint32_t seq,
                  std::shared_ptr<bool> acked);
  std::vector<const Node*> randomMembers(size_t k, const std::function<bool(const Node&)>& ok);
  int liveCount() const;
  Duration suspicionTimeout() const;

  // Push-pull.
  wire::PushPull localState(bool join);
  void pushPull(const Endpoint& to, bool join, std::function<void(Status)> done);
  // A periodic push-pull with `to`; a failure is logged at debug level.
  void exchange(const Endpoint& to);
  void onStream(StreamPtr s);
  void readFrame(const StreamPtr& s, std::function<void(Result<wire::Message>)> done);
  void writeFrame(const StreamPtr& s, const wire::Message& m, std::function<void(Status)> done);
  void mergeRemote(wire::PushPull& pp);
  Clock::TimerId deadline(const StreamPtr& s);
  void endStream(const StreamPtr& s, Clock::TimerId timer);
  // "i/o timeout" for a stream its deadline closed, else err.
  Error streamError(const StreamPtr& s, const Error& err) const;

  void finishLeave(const std::shared_ptr<LeaveOp>& op, Status st);

  const Config cfg_;
  const Endpoint advertise_;
  const Bytes meta_;
  std::unique_ptr<Transport> ownTransport_;
  std::unique_ptr<Clock> ownClock_;
  Transport* transport_;
  Clock* clock_;
  Dispatcher dispatch_;
  BroadcastQueue queue_;  // membership messages
  BroadcastQueue relay_;  // user messages heard from peers, passed on

  mutable std::mutex keyMu_;
  Key key_;
  mutable std::mutex statsMu_;
  Stats stats_;
  mutable std::mutex snapMu_;
  std::vector<Member> snapshot_;
  Member localSnap_;
  std::atomic<int> numNodes_{1};
  std::atomic<bool> closed_{false};  // Shutdown has begun

  // In sequence.
  std::map<std::string, Node> nodes_;
  std::mt19937_64 rng_;
  uint32_t seq_ = 0;
  uint32_t incarnation_ = 0;
  bool leaving_ = false;
  bool down_ = false;
  std::vector<std::string> probeOrder_;
  size_t probeNext_ = 0;
  std::map<uint32_t, AckWait> acks_;
  Clock::TimerId probeTimer_ = 0, gossipTimer_ = 0, pushPullTimer_ = 0, reconnectTimer_ = 0;
  std::map<StreamPtr, Clock::TimerId> streams_;
  std::set<StreamPtr> expired_;  // closed by their deadline
  std::set<std::shared_ptr<JoinOp>> joins_;
  std::shared_ptr<LeaveOp> leave_;
  std::map<std::pair<std::string, uint64_t>, TimePoint> seenUser_;
  std::map<std::string, TimePoint> lastConflictLog_;
  std::map<boost::asio::ip::address, TimePoint> lastAuthLog_;
};

}  // namespace nvr::gossip
