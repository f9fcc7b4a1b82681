// Camera groups and schedules.
// Not written yet: every operation fails with "not implemented".

#include "server/internal/storage/store.h"

namespace nvr::storage {

Status store::CreateCameraGroup(const Context&, const models::CameraGroup&) {
  return notImplemented();
}

Status store::DeleteCameraGroup(const Context&, const models::UUID&) { return notImplemented(); }

Result<models::CameraGroup> store::GetCameraGroup(const Context&, const models::UUID&) {
  return notImplemented();
}

Result<std::vector<models::CameraGroupRef>> store::GetCameraGroupsForCamera(const Context&,
                                                                            const models::UUID&) {
  return notImplemented();
}

Result<MaybeList<models::Schedule>> store::GetSchedulesForCamera(const Context&,
                                                                 const models::UUID&) {
  return notImplemented();
}

Result<std::map<models::UUID, std::vector<models::CameraGroupRef>>>
store::ListAllCameraGroupMemberships(const Context&) {
  return notImplemented();
}

Result<MaybeList<models::CameraGroup>> store::ListCameraGroups(const Context&) {
  return notImplemented();
}

Result<MaybeList<models::Camera>> store::ListCamerasByCameraGroups(
    const Context&, const std::vector<models::UUID>&) {
  return notImplemented();
}

Status store::SetCameraGroupMembers(const Context&, const models::UUID&,
                                    const std::vector<models::UUID>&) {
  return notImplemented();
}

Status store::UpdateCameraGroup(const Context&, const models::CameraGroup&) {
  return notImplemented();
}

Status store::UpsertCameraGroup(const Context&, const models::CameraGroup&) {
  return notImplemented();
}

}  // namespace nvr::storage
