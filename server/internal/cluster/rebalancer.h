#pragma once

// The rebalancer: each camera is recorded by one live node, its owner by
// rendezvous hashing over the members. Every node runs the same rule over the
// same members and cameras, stores the owner in its own copy of each camera,
// starts the enabled cameras it owns and stops every other one.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/capture/capturer.h"
#include "server/internal/cluster/rendezvous.h"
#include "server/internal/storage/cameras.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/models/camera.h"
#include "server/platform/core/clock.h"
#include "server/platform/core/context.h"

namespace nvr::cluster {

// The cluster's members as assignment needs them; the gossip node implements
// it. Safe to call from any task.
class Membership {
 public:
  virtual ~Membership() = default;
  // Every live member, the local one included, in any order; empty before the
  // member list exists.
  virtual std::vector<Member> LiveMembers() const = 0;
  virtual models::UUID LocalNodeID() const = 0;
  virtual std::string LocalNodeName() const = 0;
};

// Capture as the cluster drives it (PurgeCamera, Start, Stop): the capture
// manager's own interface for the cluster.
using CameraScheduler = capture::CameraScheduler;

// Merges a burst of requests into one firing: `quiet` after the last request,
// and never later than `ceiling` after the first. Times come from the caller,
// so the rule is the same on a real and a simulated clock. Not thread-safe.
class Debounce {
 public:
  Debounce(std::chrono::nanoseconds quiet, std::chrono::nanoseconds ceiling)
      : quiet_(quiet), ceiling_(ceiling) {}

  void Request(Clock::Steady now);
  // When the pending burst fires; nothing while no request is pending.
  std::optional<Clock::Steady> FireAt() const;
  // Forgets the burst once it fired; the next request opens a new one.
  void Reset();

 private:
  std::chrono::nanoseconds quiet_, ceiling_;
  std::optional<Clock::Steady> quietAt_, ceilingAt_;
};

class Rebalancer {
 public:
  static constexpr std::chrono::milliseconds kDebounce{500};
  static constexpr std::chrono::seconds kMaxDelay{5};
  // The loop wakes this often to see whether the process stalled...
  static constexpr std::chrono::seconds kStallCheck{1};
  // ...which it did when a wake comes this much later than asked for: long
  // enough for the peers to have taken this node's cameras meanwhile.
  static constexpr std::chrono::seconds kStallLimit{3};

  Rebalancer(Membership& members, storage::CameraStore& cameras, CameraScheduler& capture,
             log::Logger log, Clock& clock = Clock::Real());

  // Asks for a pass; never waits. Requests made while one is pending count
  // as one.
  void ScheduleRebalance();

  // While held, the loop runs no pass; what was asked for meanwhile runs
  // once the hold ends, `after` from Release. A node that starts holds until
  // it has tried to rejoin its peers: alone, it would own and record every
  // camera of the cluster.
  void Hold();
  void Release(std::chrono::nanoseconds after = std::chrono::nanoseconds(0));

  // The loop "rebalancer": asks for a pass as it starts (so capture resumes
  // after a restart), then runs one pass per merged burst of requests until
  // ctx ends, and one at once when it finds that the process stalled (paused,
  // starved): the members may have changed meanwhile. Capture started by a
  // pass lives under ctx.
  void Run(const Context& ctx);

  // One pass on the caller's task; passes never overlap.
  void Rebalance(const Context& ctx);

  // Membership events, called on the membership library's tasks with the
  // member's name; they only log and ask for a pass.
  void NotifyJoin(std::string_view name);
  void NotifyLeave(std::string_view name);
  void NotifyUpdate(std::string_view name);

 private:
  // Waits for a request until `until` (forever when empty) or the end of ctx;
  // true when a request was taken.
  bool waitRequest(const Context& ctx, std::optional<Clock::Steady> until);
  // When the hold ends; nullopt when there is none.
  std::optional<Clock::Steady> holdUntil();
  void place(const Context& ctx, const std::vector<Member>& members, const models::UUID& self,
             models::Camera& cam, int& reassigned);

  Membership& members_;
  storage::CameraStore& cameras_;
  CameraScheduler& capture_;
  log::Logger log_;
  Clock& clock_;

  std::mutex passMu_;  // one pass at a time; held while capture is called

  std::mutex triggerMu_;  // guards pending_, holdUntil_ and wake_
  bool pending_ = false;
  std::optional<Clock::Steady> holdUntil_;  // Steady::max() until Release
  std::optional<Context> wake_;             // ends the loop's current wait
};

}  // namespace nvr::cluster
