#pragma once

// The floor plans of this node: drawings of a site with placed cameras and
// drawn shapes. Administrators manage them; viewers read them, seeing only
// the placed cameras of their camera groups. Plans are not replicated.

#include <map>
#include <vector>

#include "server/internal/api/cameras/camera_endpoints.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/storage/camera_groups.h"
#include "server/internal/storage/nodes.h"
#include "server/pkg/models/records.h"
#include "server/platform/core/clock.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"

namespace nvr::api {

inline constexpr uint64_t kFloorPlanBodyLimit = 1 << 20;

// Camera id -> its camera groups, as the store lists them.
using cameraMembershipMap = std::map<models::UUID, std::vector<models::CameraGroupRef>>;

// The placed cameras the caller may see, in order: all of them for an
// unrestricted caller, else those whose id is the UUID of a camera in one of
// the caller's groups.
std::vector<models::PlacedCamera> filterPlacedCameras(
    const std::vector<models::PlacedCamera>& placed, const allowedCameraGroups& caller,
    const cameraMembershipMap& memberships);

class floorPlanHandlers : public base {
 public:
  floorPlanHandlers(base b, storage::NodeStore& plans, storage::CameraGroupStore& groups,
                    Clock& clock = Clock::Real());

  // GET /client-api/floor-plans?detail=full
  void list(http::ResponseWriter& w, http::Request& r);
  // GET /client-api/floor-plans
  void clientList(http::ResponseWriter& w, http::Request& r);
  // GET /client-api/floor-plans/{id}?detail=full
  void get(http::ResponseWriter& w, http::Request& r);
  // GET /client-api/floor-plans/{id}
  void clientGet(http::ResponseWriter& w, http::Request& r);
  // POST /client-api/floor-plans
  void create(http::ResponseWriter& w, http::Request& r);
  // PUT /client-api/floor-plans/{id}
  void update(http::ResponseWriter& w, http::Request& r);
  // DELETE /client-api/floor-plans/{id}
  void remove(http::ResponseWriter& w, http::Request& r);

 private:
  // The plans without drawn elements, never absent; nullopt after answering.
  std::optional<std::vector<models::FloorPlan>> loadList(http::ResponseWriter& w, http::Request& r);
  // The plan of the path's id; nullopt after answering.
  std::optional<models::FloorPlan> loadPlan(http::ResponseWriter& w, http::Request& r);
  // The memberships a restricted caller is filtered by (none needed for an
  // unrestricted one); nullopt after answering.
  std::optional<cameraMembershipMap> loadCameraMemberships(http::ResponseWriter& w,
                                                           http::Request& r,
                                                           const allowedCameraGroups& caller);

  storage::NodeStore& plans_;
  storage::CameraGroupStore& groups_;
  Clock& clock_;
};

}  // namespace nvr::api
