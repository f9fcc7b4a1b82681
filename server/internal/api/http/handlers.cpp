/*
 * Pushes camera and incident changes to clients, scoped by the camera's group ids, and reads the
 * cluster's identity from its service. An incident goes to the client hub first, then to the event
 * bus.
 */
#include "server/internal/api/http/handlers.h"

#include "server/pkg/models/event_log.h"

namespace nvr::api {

std::vector<models::UUID> handlers::getCameraGroupIDs(const models::UUID& cameraID) const {
  return groupMap->getCameraGroupIDs(cameraID);
}

std::string handlers::getClusterSecret() const { return cluster->Secret(); }

std::string handlers::getClusterID() const { return cluster->ClusterID(); }

void handlers::broadcastScoped(std::string_view type, const models::Json& payload,
                               const models::UUID& cameraID) const {
  clientWSHub->broadcastFiltered(type, payload, getCameraGroupIDs(cameraID));
}

void handlers::broadcastIncident(std::string_view type, const models::Incident& inc) const {
  // Unset and empty differ: unset means the incident names no camera, so every client gets it; a
  // camera without groups still sets a scope, an empty one.
  std::optional<std::vector<models::UUID>> scope;
  if (inc.CameraID) scope = getCameraGroupIDs(*inc.CameraID);
  clientWSHub->broadcastFiltered(type, models::Json(inc), scope);
}

void handlers::deliverIncident(const models::Incident& inc, bool isNew) const {
  broadcastIncident(isNew ? "incident" : "incident_updated", inc);
  eb->broadcastEvent(appCtx, isNew ? models::kEventIncidentOpened : models::kEventIncidentUpdated,
                     models::Json(models::IncidentPayload{inc}));
}

}  // namespace nvr::api
