#pragma once

// Camera groups and their schedules. A missing camera group is
// ErrNotFound; ListCameraGroups, GetSchedulesForCamera and
// ListCamerasByCameraGroups may be absent; the group lists of a camera are
// never absent.

#include <map>
#include <vector>

#include "server/internal/storage/results.h"

namespace nvr::storage {

class CameraGroupStore {
 public:
  virtual ~CameraGroupStore() = default;
  virtual Status CreateCameraGroup(const Context& ctx, const models::CameraGroup& g) = 0;
  virtual Status DeleteCameraGroup(const Context& ctx, const models::UUID& id) = 0;
  virtual Result<models::CameraGroup> GetCameraGroup(const Context& ctx,
                                                     const models::UUID& id) = 0;
  virtual Result<std::vector<models::CameraGroupRef>> GetCameraGroupsForCamera(
      const Context& ctx, const models::UUID& cameraID) = 0;
  virtual Result<MaybeList<models::Schedule>> GetSchedulesForCamera(
      const Context& ctx, const models::UUID& cameraID) = 0;
  virtual Result<std::map<models::UUID, std::vector<models::CameraGroupRef>>>
  ListAllCameraGroupMemberships(const Context& ctx) = 0;
  virtual Result<MaybeList<models::CameraGroup>> ListCameraGroups(const Context& ctx) = 0;
  // An empty list of group ids gives every camera.
  virtual Result<MaybeList<models::Camera>> ListCamerasByCameraGroups(
      const Context& ctx, const std::vector<models::UUID>& cameraGroupIDs) = 0;
  virtual Status SetCameraGroupMembers(const Context& ctx, const models::UUID& groupID,
                                       const std::vector<models::UUID>& cameraIDs) = 0;
  virtual Status UpdateCameraGroup(const Context& ctx, const models::CameraGroup& g) = 0;
  virtual Status UpsertCameraGroup(const Context& ctx, const models::CameraGroup& g) = 0;
};

}  // namespace nvr::storage
