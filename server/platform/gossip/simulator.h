#pragma once

#include <map>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <vector>

#include "server/platform/gossip/transport.h"

namespace nvr::gossip {

// Virtual time on the calling thread: nothing runs until Advance, which fires
// due tasks in time order (equal times in the order they were scheduled).
class SimClock final : public Clock {
 public:
  TimePoint Now() const override { return now_; }
  TimerId After(Duration d, std::function<void()> fn) override;
  void Cancel(TimerId id) override;
  void Post(std::function<void()> fn) override { After(Duration::zero(), std::move(fn)); }
  void Run(std::function<void()> fn) override { fn(); }

  // Runs everything due up to Now() + d, then sets the clock there.
  void Advance(Duration d);
  // Advances in `step`s until pred holds or `limit` has passed; pred's result.
  bool AdvanceUntil(const std::function<bool()>& pred, Duration limit,
                    Duration step = std::chrono::milliseconds(10));

 private:
  TimePoint now_{std::chrono::hours(1)};
  TimerId next_ = 1;
  std::map<std::pair<TimePoint, TimerId>, std::function<void()>> due_;
  std::map<TimerId, TimePoint> when_;
};

// The simulator's network: transports attached at endpoints exchange packets
// and streams through the SimClock, with seeded random loss (which delays
// stream bytes instead of dropping them), a fixed delay and partitions.
class MemNetwork {
 public:
  MemNetwork(SimClock& clock, uint64_t seed = 1) : clock_(clock), rng_(seed) {}
  ~MemNetwork();

  std::unique_ptr<Transport> Attach(const Endpoint& at);

  void SetLoss(double p) { loss_ = p; }
  void SetDelay(Duration d) { delay_ = d; }
  // Cuts every path between `side` and the rest.
  void Partition(std::vector<Endpoint> side) { cut_.insert(side.begin(), side.end()); }
  void Heal() { cut_.clear(); }

  // Sees every datagram handed to the network (delivered or not).
  using Tap =
      std::function<void(const Endpoint& from, const Endpoint& to, std::span<const uint8_t>)>;
  void SetTap(Tap tap) { tap_ = std::move(tap); }

  // Datagrams and bytes handed to the network so far (delivered or not).
  uint64_t Packets() const { return packets_; }
  uint64_t PacketBytes() const { return packetBytes_; }
  // Bytes written to streams so far.
  uint64_t StreamBytes() const { return streamBytes_; }

 private:
  class Port;
  class Pipe;
  friend class Port;
  bool connected(const Endpoint& a, const Endpoint& b) const {
    return cut_.contains(a) == cut_.contains(b);
  }
  bool lost() { return loss_ > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < loss_; }
  // Loss on a stream costs time, as TCP retransmits: Linux's minimum
  // retransmission timeout for a segment, its initial one for a SYN.
  static constexpr Duration kSegmentRetransmit = std::chrono::milliseconds(200);
  static constexpr Duration kSynRetransmit = std::chrono::seconds(1);
  Duration streamDelay();

  SimClock& clock_;
  std::mt19937_64 rng_;
  double loss_ = 0;
  Duration delay_ = std::chrono::milliseconds(1);
  std::set<Endpoint> cut_;
  std::map<Endpoint, Port*> ports_;
  std::vector<std::weak_ptr<Pipe>> pipes_;
  uint64_t packets_ = 0, packetBytes_ = 0, streamBytes_ = 0;
  Tap tap_;
};

}  // namespace nvr::gossip
