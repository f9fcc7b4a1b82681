#pragma once

// The camera status watcher: polls this node's capture status, pushes each
// change to the clients allowed to see the camera, records it as a camera
// event and hands it to the incident engine. Also the status record that the
// events endpoint's snapshot and the pushes share.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/api/push/client_push.h"
#include "server/internal/api/services.h"
#include "server/internal/capture/capturer.h"
#include "server/internal/capture/status.h"
#include "server/internal/storage/audit.h"
#include "server/internal/storage/camera_groups.h"
#include "server/internal/storage/cameras.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/models/json.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/core/clock.h"
#include "server/platform/core/context.h"
#include "server/platform/core/guard.h"

namespace nvr::api {

inline constexpr std::chrono::seconds kStatusWatchInterval{2};
inline constexpr std::chrono::seconds kCameraEventInsertTimeout{3};

// The data of "camera_status": "camera_id", "state", then "error" and
// "streams" when not empty.
models::Json cameraStatusData(const capture::CameraStatus& s);

// "state|streamState[:error]|...": a change of any part is a change of status.
std::string statusSnapshot(const capture::CameraStatus& s);

// The state before the first "|" of a key.
std::string_view snapshotState(std::string_view key);

// Writes "online", "error" or "offline" for the capture states "recording",
// "error" and "offline"; other states write nothing. A failure is logged.
void recordCameraStateEvent(const Context& ctx, storage::AuditStore& store, const log::Logger& log,
                            Clock& clock, const models::UUID& nodeID, std::string_view state,
                            std::string_view message, const models::UUID& cameraID);

struct statusWatcherDeps {
  capture::StatusSource* capture = nullptr;
  storage::CameraStore* cameras = nullptr;
  storage::CameraGroupStore* cameraGroups = nullptr;
  storage::AuditStore* cameraEvents = nullptr;
  ClientPush* clients = nullptr;
  cameraStateQueue* incidents = nullptr;  // null: no incident engine
  models::UUID nodeID;
  log::Logger log;
  Clock* clock = &Clock::Real();
};

class cameraStatusWatcher {
 public:
  explicit cameraStatusWatcher(statusWatcherDeps deps) : d_(std::move(deps)) {}
  cameraStatusWatcher(const cameraStatusWatcher&) = delete;
  cameraStatusWatcher& operator=(const cameraStatusWatcher&) = delete;
  ~cameraStatusWatcher() { Stop(); }

  // Runs statusWatcher under SafeLoop ("status watcher") until ctx ends or
  // Stop; a second Start is a no-op.
  void Start(const Context& ctx);
  // Cancels and joins the loop; again is a no-op.
  void Stop();

  // The loop: a pass every 2 s until ctx ends. Its map of last keys is its
  // own, so a restarted loop only records keys at its first pass; a camera
  // that appears at a later pass has its first status pushed.
  void statusWatcher(const Context& ctx);

  // Records the change as a camera event and queues it for the incident
  // engine; nothing for a camera that is not in the store.
  void handleCameraStateChange(const Context& ctx, std::string_view oldState,
                               std::string_view newState, std::string_view errorText,
                               const models::UUID& cameraID);

 private:
  class memberships;
  void pass(const Context& ctx, std::map<models::UUID, std::string>& last, bool firstPass);

  statusWatcherDeps d_;
  std::mutex lifeMu_;  // guards ctx_ across Start/Stop
  std::optional<Context> ctx_;
  TaskGroup tasks_;
};

}  // namespace nvr::api
