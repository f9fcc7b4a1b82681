#pragma once

// Which camera groups each camera is in, for scoping pushes by camera: read
// from the store at most once every 5 seconds, however many pushes ask.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "server/internal/api/push/event_bus.h"
#include "server/pkg/models/camera.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/core/clock.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"

namespace nvr::api {

using cameraGroupMap = std::map<models::UUID, std::vector<models::CameraGroupRef>>;
// Every camera's groups (the store's ListAllCameraGroupMemberships).
using membershipLoader = std::function<Result<cameraGroupMap>(const Context&)>;

class cameraGroupCache final : public cameraGroupLookup {
 public:
  static constexpr std::chrono::seconds kMaxAge{5};

  // Loads run under `appCtx`: they serve pushes, not one request.
  cameraGroupCache(membershipLoader load, Context appCtx, Clock& clock = Clock::Real())
      : load_(std::move(load)), appCtx_(std::move(appCtx)), clock_(clock) {}

  // The ids of the camera's groups in the stored order (by group name); empty
  // when it is in none, and also when the memberships cannot be loaded (so a
  // push reaches only clients not restricted to camera groups). A failed load
  // is tried again at the next call.
  std::vector<models::UUID> getCameraGroupIDs(const models::UUID& cameraID) override;

 private:
  // The cache when it is at most kMaxAge old, else null.
  std::shared_ptr<const cameraGroupMap> fresh() const;

  membershipLoader load_;
  Context appCtx_;
  Clock& clock_;
  // Held for a whole reload, so that callers with a stale cache wait for one
  // load instead of each loading.
  std::mutex groupMapRefreshMu_;
  mutable std::shared_mutex groupMapMu_;  // guards the two below
  std::shared_ptr<const cameraGroupMap> groupMapCache_;
  Clock::Steady groupMapCacheAt_{};
};

}  // namespace nvr::api
