#pragma once

// The video-analytics routes: the analyzer's primitives, detection scenarios,
// the vision zone configuration of each camera group, and this node's vision
// events. Every change is stored, recorded for the peers and followed by an
// immediate reconcile of this node's job service; the peers reconcile at
// their next pass.

#include <optional>
#include <string_view>

#include "server/internal/api/http/handlers.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/api/push/event_bus.h"
#include "server/internal/storage/camera_groups.h"
#include "server/internal/storage/incidents.h"
#include "server/pkg/models/incident.h"
#include "server/platform/core/clock.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"

namespace nvr::api {

class visionHandlers : public base {
 public:
  // `access` is read at each request for its two vision hooks, which the node
  // sets after the routes are built (both empty without an analyzer).
  visionHandlers(base b, EventBus& eb, storage::IncidentStore& store,
                 storage::CameraGroupStore& groups, const handlers& access,
                 Clock& clock = Clock::Real());

  // GET /client-api/vision/primitives
  void listPrimitives(http::ResponseWriter& w, http::Request& r);
  // GET /client-api/vision/scenarios
  void listDetectionScenarios(http::ResponseWriter& w, http::Request& r);
  // GET /client-api/vision/scenarios/{id}
  void getDetectionScenario(http::ResponseWriter& w, http::Request& r);
  // POST /client-api/vision/scenarios
  void createDetectionScenario(http::ResponseWriter& w, http::Request& r);
  // PUT /client-api/vision/scenarios/{id}
  void updateDetectionScenario(http::ResponseWriter& w, http::Request& r);
  // DELETE /client-api/vision/scenarios/{id}
  void deleteDetectionScenario(http::ResponseWriter& w, http::Request& r);
  // GET /client-api/vision/zones
  void listVisionZoneConfigs(http::ResponseWriter& w, http::Request& r);
  // GET /client-api/vision/zones/{id}
  void getVisionZoneConfig(http::ResponseWriter& w, http::Request& r);
  // PUT /client-api/vision/zones/{id}
  void setVisionZoneConfig(http::ResponseWriter& w, http::Request& r);
  // DELETE /client-api/vision/zones/{id}
  void deleteVisionZoneConfig(http::ResponseWriter& w, http::Request& r);
  // GET /client-api/vision/events
  void listVisionEvents(http::ResponseWriter& w, http::Request& r);

 private:
  // The stored scenario; nullopt after answering 404 "not found" or 500.
  std::optional<models::DetectionScenario> loadScenario(http::ResponseWriter& w, http::Request& r,
                                                        const models::UUID& id);
  // Decodes the body into `sc` and checks its mode and primitive; false
  // after answering 400.
  bool readScenario(http::ResponseWriter& w, http::Request& r, models::DetectionScenario& sc);
  // False after answering 400 for a primitive the analyzer does not offer or
  // that cannot be watched for absence.
  bool validatePrimitive(http::ResponseWriter& w, http::Request& r,
                         const models::DetectionScenario& sc);
  // Records a stored change for the peers under the node's context: a client
  // that leaves after the store write must not keep the change on this node
  // only.
  void replicate(std::string_view type, const models::Json& payload) const;
  // Asks the job service for a pass; never waits.
  void reconcile() const;

  EventBus& eb_;
  storage::IncidentStore& store_;
  storage::CameraGroupStore& groups_;
  const handlers& access_;
  Clock& clock_;
};

}  // namespace nvr::api
