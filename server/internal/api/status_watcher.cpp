/*
 * Turns a camera status into a text key that can be compared, and a capture state into a stored
 * camera event. The key begins with the camera's own state, so snapshotState can read that state
 * back from a key alone. recordCameraStateEvent maps a state to an event type, stamps the event
 * with the clock's time and inserts it.
 */
#include "server/internal/api/status_watcher.h"

namespace nvr::api {
namespace {

std::string_view eventTypeFor(std::string_view state) {
  if (state == capture::kStateRecording) return models::kCameraEventOnline;
  if (state == capture::kStateError) return models::kCameraEventError;
  if (state == capture::kStateOffline) return models::kCameraEventOffline;
  return {};
}

}  // namespace

std::string statusSnapshot(const capture::CameraStatus& s) {
  std::string key = s.State;
  for (const capture::StreamStatus& st : s.Streams) {
    key += "|" + st.State;
    // The camera-level Error is left out, so a change of that text alone gives the same key.
    if (!st.Error.empty()) key += ":" + st.Error;
  }
  return key;
}

// Without a "|" find gives npos and substr takes the whole key: "connecting" yields "connecting".
// The result points into the caller's text and must not outlive it.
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
  if (Status s = store.InsertCameraEvent(ctx.WithTimeout(kCameraEventInsertTimeout), ev); !s) {
    log.Error("insert camera state event",
              {{"err", s.error()}, {"camera_id", cameraID.String()}, {"type", type}});
  }
}

}  // namespace nvr::api
