// Incidents, detection scenarios and vision.
// Not written yet: every operation fails with "not implemented".

#include "server/internal/storage/store.h"

namespace nvr::storage {

Status store::DeleteDetectionScenario(const Context&, const models::UUID&) {
  return notImplemented();
}

Status store::DeleteVisionZoneConfig(const Context&, const models::UUID&) {
  return notImplemented();
}

Result<std::optional<models::Incident>> store::FindOpenIncidentByDedup(const Context&,
                                                                       std::string_view) {
  return notImplemented();
}

Result<std::optional<models::DetectionScenario>> store::GetDetectionScenario(const Context&,
                                                                             const models::UUID&) {
  return notImplemented();
}

Result<std::optional<models::Incident>> store::GetIncident(const Context&, const models::UUID&) {
  return notImplemented();
}

Result<std::optional<models::VisionZoneConfig>> store::GetVisionZoneConfig(const Context&,
                                                                           const models::UUID&) {
  return notImplemented();
}

Status store::InsertIncident(const Context&, const models::Incident&) { return notImplemented(); }

Status store::InsertVisionEvent(const Context&, models::VisionEvent&) { return notImplemented(); }

Result<std::vector<models::DetectionScenario>> store::ListDetectionScenarios(const Context&) {
  return notImplemented();
}

Result<std::vector<models::Incident>> store::ListIncidents(const Context&, const IncidentFilter&) {
  return notImplemented();
}

Result<std::vector<models::VisionEvent>> store::ListVisionEvents(const Context&,
                                                                 const std::optional<models::UUID>&,
                                                                 int) {
  return notImplemented();
}

Result<std::vector<models::VisionZoneConfig>> store::ListVisionZoneConfigs(const Context&) {
  return notImplemented();
}

Status store::SetDetectionScenario(const Context&, const models::DetectionScenario&) {
  return notImplemented();
}

Status store::SetVisionZoneConfig(const Context&, const models::VisionZoneConfig&) {
  return notImplemented();
}

Status store::UpdateIncident(const Context&, const models::Incident&) { return notImplemented(); }

Status store::UpsertIncident(const Context&, const models::Incident&) { return notImplemented(); }

}  // namespace nvr::storage
