/*
 * Turns camera state changes, analysis verdicts and operator requests into incidents that are
 * opened, updated and closed. Camera changes are queued and handled by a worker, while the other
 * calls run on the caller's thread; mu_ serialises them all, so a lookup and the write that
 * follows it form one step. Dedup keys tie repeated events to the incident already open in the
 * store. Each change is stored first and only then passed to the deliver callback. Which cameras
 * are down is known only in memory.
 */
#include "server/internal/incident/engine.h"

#include <algorithm>
#include <utility>

#include "server/internal/incident/texts.h"

namespace nvr::incident {

namespace {

using models::Incident;
using models::UUID;

constexpr std::string_view kStateRecording = "recording";
constexpr std::string_view kStateError = "error";
constexpr std::string_view kStateOffline = "offline";

bool isDown(std::string_view state) { return state == kStateError || state == kStateOffline; }

// The vision incident's description: the verdict's reason, else the
// scenario that fired.
std::string visionDescription(const models::VisionEvent& ev) {
  if (!ev.Reason.empty()) return ev.Reason;
  if (!ev.Category.empty()) return std::string(texts::kScenarioDescription) + ev.Category;
  return "";
}

std::string massDescription(size_t down) {
  return std::string(texts::kMassDescription) + std::to_string(down);
}

}  // namespace

// The three keys have different prefixes, so a camera, a node and a job can't collide. The mass
// key contains the node id, which gives each node an aggregate of its own.
std::string camDownDedup(const UUID& cameraID) { return "camera:" + cameraID.String(); }
std::string massDedup(const UUID& nodeID) { return "node:" + nodeID.String() + ":mass-offline"; }
std::string visionDedupKey(std::string_view jobID) { return "vision:" + std::string(jobID); }

Engine::Engine(std::unique_ptr<Store> store, int minSeverity, log::Logger log, UUID nodeID,
               Clock& clock)
    : store_(std::move(store)),
      nodeID_(nodeID),
      minSeverity_(std::max(minSeverity, 1)),
      log_(log.GetHandler() ? std::move(log) : log::Stderr()),
      throttle_(log::Throttle::kWindow, clock),
      clock_(clock),
      camQueue_(
          "incident camera worker", kCameraQueueSize,
          [this](const Context& ctx, cameraStateReq& req) { handleCameraState(ctx, req); },
          [](const cameraStateReq& req) {
            return std::vector<log::Attr>{{"camera", req.cam.ID.String()}, {"state", req.newState}};
          },
          log_, clock) {}

// The queue's handler uses this object, so the worker has to stop before the members go away.
Engine::~Engine() { Stop(); }

// Takes no lock, though deliver reads the callback from several threads: set it before Start and
// before the first verdict or request.
void Engine::SetDeliverFunc(DeliverFunc deliver) { deliver_ = std::move(deliver); }

void Engine::Start(const Context& ctx) { camQueue_.Start(ctx); }

void Engine::Stop() { camQueue_.Stop(); }

// Copies the camera and the texts into the request, so the caller's views need not outlive the
// call.
void Engine::EnqueueCameraState(const models::Camera& cam, std::string_view oldState,
                                std::string_view newState, std::string_view errorText) {
  camQueue_.Enqueue(cameraStateReq{.cam = cam,
                                   .oldState = std::string(oldState),
                                   .newState = std::string(newState),
                                   .errMsg = std::string(errorText)});
}

// Runs while the calling method holds mu_, so a slow callback holds up the camera worker, the
// verdicts and the operators' requests alike. Without a callback the change is stored only.
void Engine::deliver(const Incident& inc, bool isNew) const {
  if (deliver_) deliver_(inc, isNew);
}

// Gives all three times the same instant, so a new incident has UpdatedAt equal to CreatedAt.
// openFromVision replaces EventTime afterwards.
Incident Engine::fresh(Time t) const {
  Incident i;
  i.ID = UUID::New();
  i.Status = std::string(models::kIncidentOpen);
  i.OriginNode = nodeID_;
  i.CreatedAt = i.UpdatedAt = i.EventTime = t;
  return i;
}

// Sorted by text so that the stored list doesn't depend on the iteration order of the set.
std::vector<UUID> Engine::sortedDownCams() const {
  std::vector<UUID> ids(downCams_.begin(), downCams_.end());
  std::sort(ids.begin(), ids.end(),
            [](const UUID& a, const UUID& b) { return a.String() < b.String(); });
  return ids;
}

// ---- camera states (worker)

void Engine::handleCameraState(const Context& ctx, const cameraStateReq& req) {
  std::lock_guard lock(mu_);
  Status st = Ok();
  if (isDown(req.newState)) {
    st = onCameraDown(ctx, req);
  } else if (req.newState == kStateRecording && isDown(req.oldState)) {
    st = onCameraUp(ctx, req.cam);
  }
  // There is no caller to return the error to on the worker, so it ends in the log.
  if (!st) {
    log_.Warn("incident: handle camera state",
              {{"err", st.error()}, {"camera", req.cam.ID.String()}, {"state", req.newState}});
  }
}

Status Engine::onCameraDown(const Context& ctx, const cameraStateReq& req) {
  const models::Camera& cam = req.cam;
  // Capture stops on purpose for a disabled camera and for one that moved to
  // another node: no outage.
  if (!cam.Enabled || cam.AssignedNodeID != nodeID_) return Ok();
  // Only the first down event of an outage passes. A camera that goes from error to offline keeps
  // the incident it has, with its original type, and isn't counted twice towards the mass
  // threshold.
  if (!downCams_.insert(cam.ID).second) return Ok();
  const Time t = now();
  // A sliding window: times older than kMassWindow are dropped and one exactly that old still
  // counts. The list holds events, not cameras, so one that recovers and fails again inside the
  // window adds a second entry.
  std::erase_if(recentDowns_, [&](Time d) { return d < t - kMassWindow; });
  recentDowns_.push_back(t);
  // If the threshold were 3, the first two cameras would open incidents of their own and the third
  // would open the aggregate. The earlier two keep theirs; aggCams_ holds only the cameras that
  // were reported through the aggregate.
  if (recentDowns_.size() >= size_t(kMassThreshold)) {
    aggCams_.insert(cam.ID);
    return upsertAggregate(ctx, t);
  }

  auto open = store_->FindOpenIncidentByDedup(ctx, camDownDedup(cam.ID));
  if (!open) return Fail(Wrap("find open incident", open.error()));
  // The set of down cameras starts empty with each Engine, so the store may still hold an open
  // incident for this camera; a second one would break the one-per-key rule.
  if (*open) return Ok();

  const bool isError = req.newState == kStateError;
  Incident inc = fresh(t);
  inc.Source = std::string(models::kIncidentSourceCamera);
  inc.Type = isError ? "camera_error" : "camera_offline";
  inc.Severity = 4;
  inc.Level = std::string(models::kIncidentLevelWarning);
  inc.Title = std::string(texts::kCameraDownTitle) + cam.Name;
  // The error text is used only for the error state; an offline camera gets the fixed description
  // even when a text came with it.
  inc.Description = !isError              ? std::string(texts::kCameraOfflineDescription)
                    : !req.errMsg.empty() ? req.errMsg
                                          : std::string(texts::kCameraErrorDescription);
  inc.CameraID = cam.ID;
  inc.CameraIDs = {cam.ID};
  inc.DedupKey = camDownDedup(cam.ID);
  inc.RefType = "camera";
  inc.RefID = cam.ID.String();
  if (auto st = store_->InsertIncident(ctx, inc); !st) {
    return Fail(Wrap("insert camera incident", st.error()));
  }
  throttle_.Log(log_, log::Level::Info, "incident opened",
                {{"id", inc.ID.String()},
                 {"source", inc.Source},
                 {"type", inc.Type},
                 {"camera", cam.ID.String()}});
  deliver(inc, true);
  return Ok();
}

// Undoes what onCameraDown did: a camera reported through the aggregate changes the aggregate, any
// other one closes its own incident.
Status Engine::onCameraUp(const Context& ctx, const models::Camera& cam) {
  downCams_.erase(cam.ID);
  if (aggCams_.erase(cam.ID) > 0) {
    // Say A and B have their own incidents, and C and D joined the aggregate. When C returns, the
    // aggregate is rewritten with the three still down, A, B and D. When D returns, aggCams_ is
    // empty and the aggregate closes, even though A and B are still down.
    return aggCams_.empty() ? resolveAggregate(ctx) : upsertAggregate(ctx, now());
  }
  auto open = store_->FindOpenIncidentByDedup(ctx, camDownDedup(cam.ID));
  if (!open) return Fail(Wrap("find open incident", open.error()));
  // Nothing is open under the key, for example because an operator has already closed the
  // incident.
  if (!*open) return Ok();
  return resolve(ctx, **open, texts::kCameraBack);
}

// Looks the aggregate up in the store each time instead of remembering its id. The caller must
// already have updated downCams_, since the count and the camera list are taken from it.
Status Engine::upsertAggregate(const Context& ctx, Time t) {
  const std::string key = massDedup(nodeID_);
  auto open = store_->FindOpenIncidentByDedup(ctx, key);
  if (!open) return Fail(Wrap("find aggregate", open.error()));
  if (*open) {
    Incident& inc = **open;
    // Counts all cameras that are down, including those with incidents of their own, and not just
    // the members of aggCams_.
    inc.Description = massDescription(downCams_.size());
    inc.CameraIDs = sortedDownCams();
    inc.UpdatedAt = t;
    if (auto st = store_->UpdateIncident(ctx, inc); !st) {
      return Fail(Wrap("update aggregate", st.error()));
    }
    deliver(inc, false);
    return Ok();
  }
  Incident inc = fresh(t);
  inc.Source = std::string(models::kIncidentSourceCamera);
  inc.Type = "mass_camera_offline";
  inc.Severity = 8;
  inc.Level = std::string(models::kIncidentLevelCritical);
  inc.Title = std::string(texts::kMassTitle);
  inc.Description = massDescription(downCams_.size());
  inc.CameraIDs = sortedDownCams();
  inc.DedupKey = key;
  inc.RefType = "node";
  inc.RefID = nodeID_.String();
  if (auto st = store_->InsertIncident(ctx, inc); !st) {
    return Fail(Wrap("insert aggregate", st.error()));
  }
  // Logged without the throttle that single camera incidents go through, so this line isn't held
  // back by a burst of them.
  log_.Warn("incident opened: mass camera outage",
            {{"id", inc.ID.String()}, {"down", int64_t(downCams_.size())}});
  deliver(inc, true);
  return Ok();
}

Status Engine::resolveAggregate(const Context& ctx) {
  auto open = store_->FindOpenIncidentByDedup(ctx, massDedup(nodeID_));
  if (!open) return Fail(Wrap("find aggregate", open.error()));
  if (!*open) return Ok();
  return resolve(ctx, **open, texts::kCamerasBack);
}

// The automatic close, used for cameras and verdicts. It leaves ResolvedBy alone, which tells it
// apart from an operator's Resolve.
Status Engine::resolve(const Context& ctx, Incident& inc, std::string_view text) {
  const Time t = now();
  inc.Status = std::string(models::kIncidentResolved);
  inc.Resolution = std::string(text);
  inc.ResolvedAt = t;
  inc.UpdatedAt = t;
  if (auto st = store_->UpdateIncident(ctx, inc); !st) {
    return Fail(Wrap("resolve incident", st.error()));
  }
  log_.Info("incident auto-resolved", {{"id", inc.ID.String()}, {"resolution", inc.Resolution}});
  deliver(inc, false);
  return Ok();
}

// ---- analysis verdicts

Status Engine::HandleVision(const Context& ctx, const models::VisionEvent& ev) {
  // A verdict without an anchor camera can't be placed, so it is accepted without effect.
  if (ev.AnchorCameraID.IsNil()) return Ok();
  // Taken before the lookup; otherwise two verdicts of the same job could both find nothing open
  // and each insert an incident.
  std::lock_guard lock(mu_);
  auto open = store_->FindOpenIncidentByDedup(ctx, visionDedupKey(ev.JobID));
  if (!open) return Fail(Wrap("find open incident", open.error()));
  if (ev.Danger) {
    // A weak danger neither opens nor updates nor closes. With a minimum of 5, a danger of
    // severity 3 leaves the job's open incident as it is; only a verdict without danger resolves
    // it.
    if (ev.Severity < minSeverity_) return Ok();
    return *open ? escalate(ctx, **open, ev) : openFromVision(ctx, ev);
  }
  if (!*open) return Ok();
  return resolve(ctx, **open, texts::kDangerGone);
}

Status Engine::openFromVision(const Context& ctx, const models::VisionEvent& ev) {
  Incident inc = fresh(now());
  inc.Source = std::string(models::kIncidentSourceVision);
  inc.Type = "danger:" + ev.Category;
  inc.Severity = ev.Severity;
  inc.Level = models::LevelForSeverity(ev.Severity);
  inc.Title = std::string(texts::kDangerTitle) + ev.Category;
  inc.Description = visionDescription(ev);
  inc.CameraID = ev.AnchorCameraID;
  // CameraIDs is optional in the event; when absent, an empty list is stored.
  inc.CameraIDs = ev.CameraIDs.value_or(std::vector<UUID>{});
  // The time of the verdict replaces the time of handling that fresh filled in; CreatedAt keeps
  // the latter.
  inc.EventTime = ev.CreatedAt;
  inc.DedupKey = visionDedupKey(ev.JobID);
  inc.RefType = "vision_event";
  inc.RefID = std::to_string(ev.ID);
  if (auto st = store_->InsertIncident(ctx, inc); !st) {
    return Fail(Wrap("insert incident", st.error()));
  }
  throttle_.Log(log_, log::Level::Info, "incident opened",
                {{"id", inc.ID.String()},
                 {"source", inc.Source},
                 {"type", inc.Type},
                 {"severity", int64_t(inc.Severity)},
                 {"camera", ev.AnchorCameraID.String()}});
  deliver(inc, true);
  return Ok();
}

// Severity only climbs: after verdicts of 5, 8 and 6 the incident stays at 8, and Level moves only
// together with it. Type, title and description follow the latest verdict.
Status Engine::escalate(const Context& ctx, Incident& inc, const models::VisionEvent& ev) {
  const std::string newType = "danger:" + ev.Category;
  const bool rose = ev.Severity > inc.Severity;
  // Has to be computed before inc is overwritten below, as it compares the old values with the new
  // ones.
  const bool changed = rose || newType != inc.Type;
  if (rose) {
    inc.Severity = ev.Severity;
    inc.Level = models::LevelForSeverity(ev.Severity);
  }
  inc.Type = newType;
  inc.Title = std::string(texts::kDangerTitle) + ev.Category;
  inc.Description = visionDescription(ev);
  inc.UpdatedAt = now();
  if (auto st = store_->UpdateIncident(ctx, inc); !st) {
    return Fail(Wrap("update incident", st.error()));
  }
  // A verdict that changes just the description is stored but not delivered, so a job that repeats
  // the same danger doesn't notify anyone each time.
  if (changed) deliver(inc, false);
  return Ok();
}

// ---- requests of operators

Result<Incident> Engine::OpenManual(const Context& ctx, std::string_view title,
                                    std::string_view description, int severity,
                                    const std::optional<UUID>& cameraID, std::string_view zone) {
  if (title.empty()) return Fail(ErrTitleRequired);
  std::lock_guard lock(mu_);
  Incident inc = fresh(now());
  inc.Source = std::string(models::kIncidentSourceManual);
  inc.Type = "manual";
  // Out-of-range input is corrected rather than refused: -3 becomes 0 and 15 becomes 10. Level is
  // then derived from the corrected value.
  inc.Severity = std::clamp(severity, 0, 10);
  inc.Level = models::LevelForSeverity(inc.Severity);
  inc.Title = std::string(title);
  inc.Description = std::string(description);
  // A nil id is treated like no camera, and both camera fields stay unset. DedupKey isn't set
  // either, so nothing ties later events to a manual incident.
  if (cameraID && !cameraID->IsNil()) {
    inc.CameraID = *cameraID;
    inc.CameraIDs = {*cameraID};
  }
  inc.Zone = std::string(zone);
  if (auto st = store_->InsertIncident(ctx, inc); !st) {
    return Fail(Wrap("insert manual incident", st.error()));
  }
  throttle_.Log(log_, log::Level::Info, "incident opened",
                {{"id", inc.ID.String()},
                 {"source", inc.Source},
                 {"type", inc.Type},
                 {"severity", int64_t(inc.Severity)}});
  deliver(inc, true);
  return inc;
}

// The common entry check of Ack and Resolve, called with mu_ held so that the status can't change
// before their update. A store failure, a missing incident and a closed one give three distinct
// errors, which lets the caller answer each differently.
Result<Incident> Engine::load(const Context& ctx, const UUID& id) {
  auto inc = store_->GetIncident(ctx, id);
  if (!inc) return Fail(Wrap("get incident", inc.error()));
  if (!*inc) return Fail(ErrIncidentNotFound);
  if (models::IsTerminal((*inc)->Status)) return Fail(ErrIncidentClosed);
  return std::move(**inc);
}

Result<Incident> Engine::Ack(const Context& ctx, const UUID& id, const UUID& userID) {
  std::lock_guard lock(mu_);
  auto inc = load(ctx, id);
  if (!inc) return inc;
  // Reported as an error that carries the incident, so the caller can still show it. Returning
  // here keeps the first AckedBy and AckedAt and neither stores nor delivers anything.
  if (inc->Status == models::kIncidentAcked) return Fail(ErrNoChange.WithPayload(*inc));
  const Time t = now();
  inc->Status = std::string(models::kIncidentAcked);
  inc->AckedBy = userID;
  inc->AckedAt = t;
  inc->UpdatedAt = t;
  if (auto st = store_->UpdateIncident(ctx, *inc); !st) {
    return Fail(Wrap("ack incident", st.error()));
  }
  deliver(*inc, false);
  return inc;
}

// Accepts open and acked incidents alike, as load refuses only terminal ones; the ack fields are
// left as they were. falsePositive affects only the final status, and the resolution text is
// stored in both cases.
Result<Incident> Engine::Resolve(const Context& ctx, const UUID& id, std::string_view resolution,
                                 bool falsePositive, const UUID& userID) {
  std::lock_guard lock(mu_);
  auto inc = load(ctx, id);
  if (!inc) return inc;
  const Time t = now();
  inc->Status =
      std::string(falsePositive ? models::kIncidentFalsePositive : models::kIncidentResolved);
  inc->Resolution = std::string(resolution);
  inc->ResolvedBy = userID;
  inc->ResolvedAt = t;
  inc->UpdatedAt = t;
  if (auto st = store_->UpdateIncident(ctx, *inc); !st) {
    return Fail(Wrap("resolve incident", st.error()));
  }
  // Reached only after the update succeeded, so a failed write is never announced.
  deliver(*inc, false);
  return inc;
}

// Wraps the storage interface in the adapter the engine works with. The store is taken by
// reference and should outlive the engine.
std::unique_ptr<Engine> New(storage::IncidentStore& store, int minSeverity, log::Logger log,
                            UUID nodeID) {
  return std::make_unique<Engine>(std::make_unique<storageStore>(store), minSeverity,
                                  std::move(log), nodeID);
}

}  // namespace nvr::incident
