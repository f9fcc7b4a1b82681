#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/platform/core/error.h"
#include "server/platform/gossip/advertise.h"
#include "server/platform/gossip/broadcast_queue.h"
#include "server/platform/gossip/transport.h"
#include "server/platform/gossip/types.h"

namespace nvr::net {
class Runtime;
}

namespace nvr::gossip {

// What the membership asks of its user for metadata and user messages.
class Delegate {
 public:
  virtual ~Delegate() = default;
  // Called once at Create, on the creating thread; must fit `limit`.
  virtual Bytes NodeMeta(size_t limit) = 0;
  // One user message from a peer, delivered once; must not block.
  virtual void NotifyMsg(std::span<const uint8_t> msg) = 0;
  // The user broadcasts that fit `limit` bytes, each costing `overhead` more.
  // Called while a packet is built, so it must only take from a locked queue.
  virtual std::vector<Bytes> GetBroadcasts(size_t overhead, size_t limit) = 0;
  // State exchanged on push-pull, and the peer's state received.
  virtual Bytes LocalState(bool join) = 0;
  virtual void MergeRemoteState(std::span<const uint8_t> state, bool join) = 0;
};

// Membership changes, in the order they happened.
class EventDelegate {
 public:
  virtual ~EventDelegate() = default;
  virtual void NotifyJoin(const Member& m) = 0;    // also once for the local member at Create
  virtual void NotifyLeave(const Member& m) = 0;   // dead or left
  virtual void NotifyUpdate(const Member& m) = 0;  // metadata changed
};

struct Config {
  std::string name;  // at most 255 bytes; unique in the cluster
  std::string bind_addr = "0.0.0.0";
  uint16_t bind_port = 7946;
  std::string advertise_addr;  // empty: the bind address, or a chosen interface's
  Key key{};
  Timing timing = Timing::Lan();
  Delegate* delegate = nullptr;
  EventDelegate* events = nullptr;
  LogFn log;
  // Both set (the simulator) or both null (real UDP and TCP on the runtime).
  Transport* transport = nullptr;
  Clock* clock = nullptr;
  // Callbacks run in the clock's sequence instead of a thread of their own,
  // which keeps the single-threaded simulator deterministic.
  bool callbacks_on_clock = false;
  uint64_t seed = 0;  // random choices; 0 draws one
  // The interfaces an advertised address is chosen from; empty: getifaddrs.
  std::function<std::vector<Interface>()> interfaces;
};

// A join that reached no peer because one refused this member's name, which
// a live member has at another address; the text is the refusal's.
extern const Error ErrNameTaken;

// A member of a gossip cluster: SWIM failure detection with suspicion,
// dissemination piggy-backed on probes, and TCP push-pull state exchange.
// Every method is thread-safe.
class Membership {
 public:
  ~Membership();

  // Binds UDP and TCP on the runtime.
  static Result<std::unique_ptr<Membership>> Create(net::Runtime& rt, Config cfg);
  // On cfg.transport and cfg.clock.
  static Result<std::unique_ptr<Membership>> Create(Config cfg);

  // Push-pull with each "host:port", all at once; the number reached. An
  // error only when none was (ErrNameTaken when a peer refused our name).
  // Blocks, so never on an io thread or the simulator's thread (use JoinAsync
  // there). With a deadline, returns once it passes: the peers reached by
  // then count, those still dialling are given up.
  Result<int> Join(const std::vector<std::string>& host_ports,
                   std::optional<std::chrono::milliseconds> deadline = std::nullopt);
  void JoinAsync(const std::vector<std::string>& host_ports, std::function<void(Result<int>)> done);

  // Spreads our own "left" and waits until it has been sent its retransmit
  // limit, at most `limit`; a lone node returns at once.
  Status Leave(std::chrono::milliseconds limit);
  void LeaveAsync(std::chrono::milliseconds limit, std::function<void(Status)> done);

  // Idempotent; afterwards Members() is the local member only.
  void Shutdown();

  // Alive and suspect members, the local one included, sorted by name.
  std::vector<Member> Members() const;
  int NumMembers() const;
  Member LocalNode() const;
  // "ip:port" of the local gossip endpoint, IPv6 in brackets.
  std::string LocalGossipAddr() const;
  void SetKey(const Key& key);
  Stats GetStats() const;

  // The queue for membership messages (for tests and diagnostics).
  size_t PendingBroadcasts() const;

  class Impl;

 private:
  explicit Membership(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  static Result<std::unique_ptr<Membership>> build(Config cfg, std::unique_ptr<Transport> transport,
                                                   std::unique_ptr<Clock> clock);
  std::shared_ptr<Impl> impl_;
};

}  // namespace nvr::gossip
