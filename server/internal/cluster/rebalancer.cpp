#include "server/internal/cluster/rebalancer.h"

namespace nvr::cluster {

void Debounce::Request(Clock::Steady now) {
  quietAt_ = now + quiet_;
  if (!ceilingAt_) ceilingAt_ = now + ceiling_;
}

std::optional<Clock::Steady> Debounce::FireAt() const {
  if (!quietAt_) return std::nullopt;
  return std::min(*quietAt_, *ceilingAt_);
}

void Debounce::Reset() {
  quietAt_.reset();
  ceilingAt_.reset();
}

Rebalancer::Rebalancer(Membership& members, storage::CameraStore& cameras, CameraScheduler& capture,
                       log::Logger log, Clock& clock)
    : members_(members),
      cameras_(cameras),
      capture_(capture),
      log_(std::move(log)),
      clock_(clock) {}

void Rebalancer::ScheduleRebalance() {
  std::optional<Context> wake;
  {
    std::lock_guard lock(triggerMu_);
    pending_ = true;
    wake = wake_;
  }
  // Cancelling runs the clock's wake-up callbacks: outside our lock.
  if (wake) wake->Cancel();
}

void Rebalancer::Hold() {
  std::lock_guard lock(triggerMu_);
  holdUntil_ = Clock::Steady::max();
}

void Rebalancer::Release(std::chrono::nanoseconds after) {
  {
    std::lock_guard lock(triggerMu_);
    holdUntil_.reset();
    if (after > std::chrono::nanoseconds(0)) holdUntil_ = clock_.SteadyNow() + after;
  }
  ScheduleRebalance();
}

std::optional<Clock::Steady> Rebalancer::holdUntil() {
  std::lock_guard lock(triggerMu_);
  return holdUntil_;
}

bool Rebalancer::waitRequest(const Context& ctx, std::optional<Clock::Steady> until) {
  Context wait = ctx.WithCancel();
  {
    std::lock_guard lock(triggerMu_);
    if (std::exchange(pending_, false)) return true;
    wake_ = wait;
  }
  if (until) {
    clock_.Sleep(wait, *until - clock_.SteadyNow());  // the caller reads the clock again
  } else {
    wait.Wait();
  }
  std::lock_guard lock(triggerMu_);
  wake_.reset();
  return std::exchange(pending_, false);
}

void Rebalancer::Run(const Context& ctx) {
  ScheduleRebalance();
  Debounce burst(kDebounce, kMaxDelay);
  while (!ctx.Done()) {
    // Held: requests are gathered into the burst, which fires when the hold ends.
    std::optional<Clock::Steady> fireAt = burst.FireAt();
    const std::optional<Clock::Steady> until = holdUntil();
    const bool held = until && clock_.SteadyNow() < *until;
    if (until && fireAt) {
      fireAt =
          *until == Clock::Steady::max() ? std::nullopt : std::optional(std::max(*fireAt, *until));
    }
    const Clock::Steady check = clock_.SteadyNow() + kStallCheck;
    const bool requested = waitRequest(ctx, fireAt ? std::min(*fireAt, check) : check);
    if (ctx.Done()) return;
    const Clock::Steady now = clock_.SteadyNow();
    if (now - check > kStallLimit && !held) {
      log_.Warn("rebalance: resumed after a stall, checking ownership",
                {{"late_ms", std::chrono::duration_cast<std::chrono::milliseconds>(now - check)
                                 .count()}});
      burst.Reset();
      Rebalance(ctx);
      continue;
    }
    if (requested) {
      burst.Request(now);
      continue;
    }
    if (fireAt && now >= *fireAt) {
      burst.Reset();
      Rebalance(ctx);
    }
  }
}

void Rebalancer::Rebalance(const Context& ctx) {
  std::lock_guard lock(passMu_);
  std::vector<Member> members = members_.LiveMembers();
  if (members.empty()) {
    log_.Warn("rebalance: no live members, skipping");
    return;
  }
  Result<storage::MaybeList<models::Camera>> cams = cameras_.ListCameras(ctx);
  if (!cams) {
    log_.Error("rebalance: list cameras", {{"err", cams.error()}});
    return;
  }
  if (!cams->has_value()) return;
  const models::UUID self = members_.LocalNodeID();
  int reassigned = 0;
  for (models::Camera& cam : **cams) place(ctx, members, self, cam, reassigned);
  if (reassigned > 0) log_.Info("rebalance complete", {{"reassigned", reassigned}});
}

void Rebalancer::place(const Context& ctx, const std::vector<Member>& members,
                       const models::UUID& self, models::Camera& cam, int& reassigned) {
  const std::string cameraID = cam.ID.String();
  const models::UUID owner = AssignMember(members, cam.ID)->NodeID;
  if (owner.IsNil()) {
    // Without the winner's id the owner is unknown; guessing could put the
    // camera on two nodes, so this node leaves it as it is.
    log_.Warn("rebalance: assigned member has no node ID in meta, skipping camera",
              {{"camera_id", cameraID}});
    return;
  }
  if (owner != cam.AssignedNodeID) {
    // The owner is this node's own bookkeeping, never replicated, so it does
    // not move updated_at: a peer's camera update stays newer than it.
    if (Status s = cameras_.UpdateCameraAssignment(ctx, cam.ID, owner, clock_.Now()); !s) {
      // Capture still follows the owner: the other nodes compute the same one.
      log_.Error("rebalance: update camera assignment",
                 {{"camera_id", cameraID}, {"err", s.error()}});
    } else {
      cam.AssignedNodeID = owner;
      log_.Debug("rebalance: camera reassigned",
                 {{"camera_id", cameraID}, {"camera", cam.Name}, {"node", owner.String()}});
      ++reassigned;
    }
  }
  if (owner != self) {
    // Every camera owned elsewhere is stopped, also one whose stored owner was
    // never this node: a replicated update overwrites the stored owner, and the
    // camera must not go on recording here as well.
    if (Status s = capture_.Stop(cam.ID); !s) {
      log_.Error("rebalance: stop capture", {{"camera_id", cameraID}, {"err", s.error()}});
    }
  } else if (cam.Enabled) {
    if (Status s = capture_.Start(ctx, cam); !s) {
      log_.Error("rebalance: start capture", {{"camera_id", cameraID}, {"err", s.error()}});
    }
  } else if (Status s = capture_.Stop(cam.ID); !s) {
    log_.Error("rebalance: stop disabled camera", {{"camera_id", cameraID}, {"err", s.error()}});
  }
}

void Rebalancer::NotifyJoin(std::string_view name) {
  if (name == members_.LocalNodeName()) return;
  log_.Info("cluster: node joined", {{"name", name}});
  ScheduleRebalance();
}

void Rebalancer::NotifyLeave(std::string_view name) {
  log_.Info("cluster: node left", {{"name", name}});
  ScheduleRebalance();
}

void Rebalancer::NotifyUpdate(std::string_view) {}

}  // namespace nvr::cluster
