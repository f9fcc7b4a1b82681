/*
 * Polls the capture layer and turns differences between two passes into client pushes, stored
 * camera events and incident notices. statusWatcher keeps the last key of each camera in a map
 * that only its own loop touches; pass compares the fresh statuses with it, updates it and reports
 * each change through push and handleCameraStateChange. Start launches the loop once, and Stop
 * cancels it and waits for it to end.
 */
#include "server/internal/api/push/status_watcher.h"

#include <set>

namespace nvr::api {
namespace {

std::string_view eventTypeFor(std::string_view state) {
  if (state == capture::kStateRecording) return models::kCameraEventOnline;
  if (state == capture::kStateError) return models::kCameraEventError;
  if (state == capture::kStateOffline) return models::kCameraEventOffline;
  // Any other state has no event type; recordCameraStateEvent takes the empty result as a sign to
  // store nothing.
  return {};
}

}  // namespace

models::Json cameraStatusData(const capture::CameraStatus& s) {
  // Error and streams are added only when present, so clients must treat both keys as optional.
  models::Json j{{"camera_id", s.CameraID.String()}, {"state", s.State}};
  if (!s.Error.empty()) j["error"] = s.Error;
  if (!s.Streams.empty()) j["streams"] = s.Streams;
  return j;
}

// Builds the text that decides whether a camera changed. A recording camera with one good stream
// and one failing with "timeout" gives "recording|recording|error:timeout", so a change in a
// single stream counts too. The camera's state must stay in front, because snapshotState reads it
// back.
std::string statusSnapshot(const capture::CameraStatus& s) {
  std::string key = s.State;
  for (const capture::StreamStatus& st : s.Streams) {
    key += "|" + st.State;
    if (!st.Error.empty()) key += ":" + st.Error;
  }
  return key;
}

// Takes the part before the first bar; without a bar find gives npos and the whole key is the
// state. The result points into the key and must not outlive it.
std::string_view snapshotState(std::string_view key) { return key.substr(0, key.find('|')); }

void recordCameraStateEvent(const Context& ctx, storage::AuditStore& store, const log::Logger& log,
                            Clock& clock, const models::UUID& nodeID, std::string_view state,
                            std::string_view message, const models::UUID& cameraID) {
  std::string_view type = eventTypeFor(state);
  if (type.empty()) return;
  models::CameraEvent ev{.CameraID = cameraID,
                         .EventType = std::string(type),
                         .Message = std::string(message),
                         .NodeID = nodeID,
                         .CreatedAt = clock.Now()};
  // The insert gets a time limit of its own so that a stuck store cannot hold up the watcher for
  // long. A failure is only logged, and the caller carries on.
  if (Status s = store.InsertCameraEvent(ctx.WithTimeout(kCameraEventInsertTimeout), ev); !s) {
    log.Error("insert camera state event",
              {{"err", s.error()}, {"camera_id", cameraID.String()}, {"type", type}});
  }
}

// The camera-group memberships of one pass, loaded when the first push needs
// them. A failed load is retried by the next push of the same pass.
class cameraStatusWatcher::memberships {
 public:
  memberships(const Context& ctx, const statusWatcherDeps& d) : ctx_(ctx), d_(d) {}

  // The camera's group ids; nullopt while the memberships cannot be loaded.
  std::optional<std::vector<models::UUID>> groupIDs(const models::UUID& cameraID) {
    // Only a successful load is kept, so one pass with many changes normally queries the store
    // once.
    if (!loaded_) {
      auto all = d_.cameraGroups->ListAllCameraGroupMemberships(ctx_);
      if (!all) {
        d_.log.Error("ws: load camera group memberships", {{"err", all.error()}});
        return std::nullopt;
      }
      loaded_ = std::move(*all);
    }
    // A camera in no group gives an empty list, not nullopt, which is kept for a failed load.
    std::vector<models::UUID> ids;
    if (auto it = loaded_->find(cameraID); it != loaded_->end()) {
      for (const models::CameraGroupRef& g : it->second) ids.push_back(g.ID);
    }
    return ids;
  }

 private:
  // Both members are references to the caller's objects, so an instance must not outlive the pass
  // that made it.
  const Context& ctx_;
  const statusWatcherDeps& d_;
  std::optional<std::map<models::UUID, std::vector<models::CameraGroupRef>>> loaded_;
};

void cameraStatusWatcher::Start(const Context& ctx) {
  std::lock_guard lock(lifeMu_);
  // ctx_ stays set after Stop, so a second Start does nothing, whether the loop is running or has
  // been stopped.
  if (ctx_) return;
  ctx_ = ctx.WithCancel();
  SafeLoop(
      tasks_, *ctx_, d_.log, "status watcher", [this](const Context& c) { statusWatcher(c); },
      *d_.clock);
}

void cameraStatusWatcher::Stop() {
  std::lock_guard lock(lifeMu_);
  if (!ctx_) return;
  // Cancelling comes before the Join: the loop leaves only when its sleep reports the cancelled
  // context.
  ctx_->Cancel();
  tasks_.Join();
}

void cameraStatusWatcher::statusWatcher(const Context& ctx) {
  Clock& clock = *d_.clock;
  std::map<models::UUID, std::string> last;
  auto next = clock.SteadyNow() + kStatusWatchInterval;
  for (bool first = true;; first = false) {
    // A pass that overran its interval makes the difference negative; it is clamped to zero so
    // that the next pass starts at once. The first pass comes one interval after the start.
    if (!clock.Sleep(ctx, std::max(next - clock.SteadyNow(), Clock::Steady::duration::zero()))) {
      return;
    }
    // As a ticker does, a late wake-up runs one pass and skips the missed ticks.
    for (auto now = clock.SteadyNow(); next <= now;) next += kStatusWatchInterval;
    pass(ctx, last, first);
  }
}

void cameraStatusWatcher::pass(const Context& ctx, std::map<models::UUID, std::string>& last,
                               bool firstPass) {
  memberships groups(ctx, d_);
  // Without the memberships a change still counts; its push then reaches
  // only the clients that see every camera.
  auto push = [&](const models::UUID& cameraID, const models::Json& data) {
    // A failed load becomes an empty group list, which the hub delivers to unrestricted clients
    // only, so a camera is never shown to someone who may not see it.
    d_.clients->broadcastFiltered("camera_status", data,
                                  groups.groupIDs(cameraID).value_or(std::vector<models::UUID>{}));
  };

  std::set<models::UUID> seen;
  for (const capture::CameraStatus& st : d_.capture->StatusAll()) {
    seen.insert(st.CameraID);
    std::string key = statusSnapshot(st);
    // try_emplace stores a copy of the key for a new camera and leaves an existing entry alone, so
    // the old key is still there to compare with.
    auto [it, added] = last.try_emplace(st.CameraID, key);
    std::string oldState;
    if (added) {
      // Clients have the snapshot of the cameras seen at the first pass; a
      // camera that appears later was offline for them until now.
      if (firstPass || st.State == capture::kStateOffline) continue;
      oldState = capture::kStateOffline;
    } else {
      if (it->second == key) continue;
      // The old state is copied into a string because the next line overwrites the key that the
      // view points into.
      oldState = snapshotState(it->second);
      it->second = std::move(key);
    }
    push(st.CameraID, cameraStatusData(st));
    handleCameraStateChange(ctx, oldState, st.State, st.Error, st.CameraID);
  }

  // A camera whose capture stopped is offline for the clients.
  for (auto it = last.begin(); it != last.end();) {
    // Cameras still reported by capture were dealt with above; what remains has vanished since the
    // last pass.
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    std::string oldState(snapshotState(it->second));
    // A camera last known as offline vanishes silently, since clients and the event log would
    // learn nothing new.
    if (oldState != capture::kStateOffline) {
      push(it->first,
           models::Json{{"camera_id", it->first.String()}, {"state", capture::kStateOffline}});
      handleCameraStateChange(ctx, oldState, capture::kStateOffline, "", it->first);
    }
    // With the entry gone, a camera that returns counts as newly added and is reported as coming
    // from offline. erase returns the next element, which keeps the loop valid.
    it = last.erase(it);
  }
}

void cameraStatusWatcher::handleCameraStateChange(const Context& ctx, std::string_view oldState,
                                                  std::string_view newState,
                                                  std::string_view errorText,
                                                  const models::UUID& cameraID) {
  auto cam = d_.cameras->GetCamera(ctx, cameraID);
  // The push has already gone out by now; a failed lookup only means that no event is stored and
  // no incident is raised.
  if (!cam) {
    d_.log.Debug("camera state change: camera not found (may be deleted)",
                 {{"camera_id", cameraID.String()}, {"err", cam.error()}});
    return;
  }
  recordCameraStateEvent(ctx, *d_.cameraEvents, d_.log, *d_.clock, d_.nodeID, newState, errorText,
                         cameraID);
  // The incident engine is optional, and it is told of the change even if storing the event
  // failed.
  if (d_.incidents != nullptr)
    d_.incidents->EnqueueCameraState(*cam, oldState, newState, errorText);
}

}  // namespace nvr::api
