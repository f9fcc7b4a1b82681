// Nodes, floor plans and preferences.
// Not written yet: every operation fails with "not implemented".

#include "server/internal/storage/store.h"

namespace nvr::storage {

Status store::CreateFloorPlan(const Context&, const models::FloorPlan&) { return notImplemented(); }

Status store::DeleteFloorPlan(const Context&, const models::UUID&) { return notImplemented(); }

Status store::DeleteNode(const Context&, const models::UUID&) { return notImplemented(); }

Result<models::FloorPlan> store::GetFloorPlan(const Context&, const models::UUID&) {
  return notImplemented();
}

Result<models::Node> store::GetNode(const Context&, const models::UUID&) {
  return notImplemented();
}

Result<std::string> store::GetUserPreferences(const Context&, const models::UUID&) {
  return notImplemented();
}

Result<MaybeList<models::FloorPlan>> store::ListFloorPlans(const Context&) {
  return notImplemented();
}

Result<MaybeList<models::Node>> store::ListNodes(const Context&) { return notImplemented(); }

Status store::SetUserPreferences(const Context&, const models::UUID&, std::string_view, Time) {
  return notImplemented();
}

Status store::UpdateFloorPlan(const Context&, const models::FloorPlan&) { return notImplemented(); }

Status store::UpsertNode(const Context&, const models::Node&) { return notImplemented(); }

}  // namespace nvr::storage
