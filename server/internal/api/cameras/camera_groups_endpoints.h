#pragma once

// Camera groups: named sets of cameras with the recording schedule of their
// members, and the unit of camera access for user groups. Every change is
// stored first, then recorded for the peers; no push is sent.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/api/http/reply.h"
#include "server/internal/api/push/event_bus.h"
#include "server/internal/storage/camera_groups.h"
#include "server/internal/storage/users.h"
#include "server/pkg/models/camera_group.h"
#include "server/platform/core/clock.h"
#include "server/platform/core/error.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"

namespace nvr::api {

inline constexpr uint64_t kCameraGroupBodyLimit = 64 << 10;

// An empty mode, "always" and "never" pass whatever the days; "custom" needs
// lower-case day keys ("mon" ... "sun") and whole-hour ranges with
// 0 <= from < to <= 24.
Status validateSchedule(std::string_view mode,
                        const std::map<std::string, std::vector<models::TimeRange>>& days);

class cameraGroupHandlers : public base {
 public:
  // `accounts` answers which user groups a deletion would leave unscoped.
  cameraGroupHandlers(base b, EventBus& eb, storage::CameraGroupStore& groups,
                      storage::AccountStore& accounts, Clock& clock = Clock::Real());

  // GET /client-api/camera-groups
  void listCameraGroups(http::ResponseWriter& w, http::Request& r);
  // GET /client-api/camera-groups/{id}
  void getCameraGroup(http::ResponseWriter& w, http::Request& r);
  // POST /client-api/camera-groups
  void createCameraGroup(http::ResponseWriter& w, http::Request& r);
  // PUT /client-api/camera-groups/{id}
  void updateCameraGroup(http::ResponseWriter& w, http::Request& r);
  // DELETE /client-api/camera-groups/{id}
  void deleteCameraGroup(http::ResponseWriter& w, http::Request& r);
  // PUT /client-api/camera-groups/{id}/cameras
  void setCameraGroupCameras(http::ResponseWriter& w, http::Request& r);

 private:
  // The stored group; nullopt after answering 404 "camera group not found"
  // or 500.
  std::optional<models::CameraGroup> loadGroup(http::ResponseWriter& w, http::Request& r,
                                               const models::UUID& id);
  // "camera_group_updated" with the group and its member ids.
  void announce(http::Request& r, const models::CameraGroup& g);

  EventBus& eb_;
  storage::CameraGroupStore& groups_;
  storage::AccountStore& accounts_;
  Clock& clock_;
};

}  // namespace nvr::api
