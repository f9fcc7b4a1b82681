// Cameras and streams.
// Not written yet: every operation fails with "not implemented".

#include "server/internal/storage/store.h"

namespace nvr::storage {

Status store::CreateCamera(const Context&, models::Camera&) { return notImplemented(); }

Status store::CreateCameraWithEvent(const Context&, models::Camera&, models::ClusterEvent&) {
  return notImplemented();
}

Status store::DeleteCamera(const Context&, const models::UUID&) { return notImplemented(); }

Status store::DeleteCameraWithEvent(const Context&, const models::UUID&, models::ClusterEvent&) {
  return notImplemented();
}

Result<models::Camera> store::GetCamera(const Context&, const models::UUID&) {
  return notImplemented();
}

Result<MaybeList<models::Camera>> store::ListCameras(const Context&) { return notImplemented(); }

Status store::UpdateCamera(const Context&, models::Camera&) { return notImplemented(); }

Status store::UpdateCameraAssignment(const Context&, const models::UUID&, const models::UUID&,
                                     Time) {
  return notImplemented();
}

Status store::UpdateCameraWithEvent(const Context&, models::Camera&, models::ClusterEvent&) {
  return notImplemented();
}

Status store::UpdateTimeSyncStatus(const Context&, const models::UUID&, Time, int64_t) {
  return notImplemented();
}

Status store::UpsertCamera(const Context&, models::Camera&) { return notImplemented(); }

}  // namespace nvr::storage
