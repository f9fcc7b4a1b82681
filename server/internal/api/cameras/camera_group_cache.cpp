/*
 * Answers group lookups from one shared snapshot of the membership map. A stale snapshot sends the
 * caller through the refresh mutex to reload it. The new map is swapped in whole, so readers still
 * holding the old one are undisturbed.
 */
#include "server/internal/api/cameras/camera_group_cache.h"

namespace nvr::api {

namespace {

std::vector<models::UUID> idsOf(const cameraGroupMap& m, const models::UUID& cameraID) {
  std::vector<models::UUID> ids;
  auto it = m.find(cameraID);
  if (it == m.end()) return ids;
  for (const models::CameraGroupRef& g : it->second) ids.push_back(g.ID);
  return ids;
}

}  // namespace

std::shared_ptr<const cameraGroupMap> cameraGroupCache::fresh() const {
  std::shared_lock lock(groupMapMu_);
  if (groupMapCache_ && clock_.SteadyNow() - groupMapCacheAt_ <= kMaxAge) return groupMapCache_;
  return nullptr;
}

std::vector<models::UUID> cameraGroupCache::getCameraGroupIDs(const models::UUID& cameraID) {
  if (auto m = fresh()) return idsOf(*m, cameraID);
  std::lock_guard refresh(groupMapRefreshMu_);
  // Whoever held the mutex before may have just reloaded, so look again.
  if (auto m = fresh()) return idsOf(*m, cameraID);
  Result<cameraGroupMap> loaded = load_(appCtx_);
  // Not logged: the push goes on with the narrowest scope, and the next call
  // loads again.
  if (!loaded) return {};
  auto m = std::make_shared<const cameraGroupMap>(std::move(*loaded));
  {
    std::unique_lock lock(groupMapMu_);
    groupMapCache_ = m;
    // Stamped after the load, so its duration does not count towards the age.
    groupMapCacheAt_ = clock_.SteadyNow();
  }
  return idsOf(*m, cameraID);
}

}  // namespace nvr::api
