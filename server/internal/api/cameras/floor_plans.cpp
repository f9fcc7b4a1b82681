/*
 * Serves the floor plan routes: reading, creating, changing and deleting plans in the node store.
 * The load helpers return nullopt once they have written the error reply, so a handler that gets
 * nullopt must return without writing anything more. The client views load the plans, then the
 * caller's groups, then the camera memberships, and filter the placed cameras before replying; the
 * other reads return what the store gave, unfiltered. Changes are audited after the store has
 * accepted them and before the reply is written.
 */
#include "server/internal/api/cameras/floor_plans.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "server/internal/api/accounts/audit.h"
#include "server/internal/api/cameras/record_names.h"

namespace nvr::api {

namespace {

// A create or update body: each key may be absent, and null counts as absent.
struct floorPlanBody {
  std::optional<std::string> Name;
  std::optional<std::vector<models::PlacedCamera>> Cameras;
  std::optional<std::vector<models::DrawnElement>> Elements;
};

// Leaves `dst` empty for an absent or null key. A value of the wrong type, such as {"name":7},
// makes get() throw, and the request is answered with "invalid request body".
template <class T>
void readPresent(const nvr::json::Ordered& j, const char* key, std::optional<T>& dst) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) dst = it->template get<T>();
}

void from_json(const nvr::json::Ordered& j, floorPlanBody& b) {
  // On a non-object find() returns end(), so without this check a body such as [] would pass as
  // one with no keys and an update would accept it.
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "body is not an object", &j);
  readPresent(j, "name", b.Name);
  readPresent(j, "cameras", b.Cameras);
  readPresent(j, "elements", b.Elements);
}

constexpr std::string_view kNotFound = "floor plan not found";

}  // namespace

std::vector<models::PlacedCamera> filterPlacedCameras(
    const std::vector<models::PlacedCamera>& placed, const allowedCameraGroups& caller,
    const cameraMembershipMap& memberships) {
  // An empty group list means unrestricted, not "no access".
  if (caller.ids.empty()) return placed;
  std::vector<models::PlacedCamera> out;
  for (const models::PlacedCamera& pc : placed) {
    // Placed ids are free text: a label such as "pillar-cam" belongs to no group, so a restricted
    // caller does not get it.
    std::optional<models::UUID> id = models::UUID::Parse(pc.CameraID);
    if (!id) continue;
    auto refs = memberships.find(*id);
    if (refs == memberships.end()) continue;
    if (cameraAllowedByGroups(caller, cameraMemberships{cameraGroupIDs(refs->second)})) {
      out.push_back(pc);
    }
  }
  return out;
}

floorPlanHandlers::floorPlanHandlers(base b, storage::NodeStore& plans,
                                     storage::CameraGroupStore& groups, Clock& clock)
    : base(std::move(b)), plans_(plans), groups_(groups), clock_(clock) {}

std::optional<std::vector<models::FloorPlan>> floorPlanHandlers::loadList(http::ResponseWriter& w,
                                                                          http::Request& r) {
  auto plans = plans_.ListFloorPlans(r.Ctx());
  if (!plans) {
    internalError(w, "list floor plans", plans.error());
    return std::nullopt;
  }
  // The result holds an optional list inside the error wrapper; an absent list becomes an empty
  // one, which is sent as [].
  return plans->value_or(std::vector<models::FloorPlan>{});
}

std::optional<models::FloorPlan> floorPlanHandlers::loadPlan(http::ResponseWriter& w,
                                                             http::Request& r) {
  auto id = pathUUID(w, r, "id");
  if (!id) return std::nullopt;
  auto plan = plans_.GetFloorPlan(r.Ctx(), *id);
  if (!plan) {
    storeError(w, plan.error(), 404, kNotFound, "get floor plan");
    return std::nullopt;
  }
  return std::move(*plan);
}

std::optional<cameraMembershipMap> floorPlanHandlers::loadCameraMemberships(
    http::ResponseWriter& w, http::Request& r, const allowedCameraGroups& caller) {
  // Without groups the filter does not look at the map, so the store query can be skipped and an
  // empty map returned.
  if (caller.ids.empty()) return cameraMembershipMap{};
  auto m = groups_.ListAllCameraGroupMemberships(r.Ctx());
  if (!m) {
    internalError(w, "load camera memberships", m.error());
    return std::nullopt;
  }
  return std::move(*m);
}

void floorPlanHandlers::list(http::ResponseWriter& w, http::Request& r) {
  auto plans = loadList(w, r);
  if (plans) json(w, *plans);
}

void floorPlanHandlers::clientList(http::ResponseWriter& w, http::Request& r) {
  auto plans = loadList(w, r);
  if (!plans) return;
  allowedCameraGroups caller = callerCameraGroups(r);
  auto memberships = loadCameraMemberships(w, r, caller);
  if (!memberships) return;
  for (models::FloorPlan& p : *plans) {
    if (!caller.ids.empty()) {
      p.Cameras = filterPlacedCameras(p.Cameras.value_or(std::vector<models::PlacedCamera>{}),
                                      caller, *memberships);
    }
    // An empty element list is left out of the JSON, so this list carries no drawings; clientGet
    // keeps them.
    p.Elements.clear();
  }
  json(w, *plans);
}

void floorPlanHandlers::get(http::ResponseWriter& w, http::Request& r) {
  auto plan = loadPlan(w, r);
  if (plan) json(w, *plan);
}

void floorPlanHandlers::clientGet(http::ResponseWriter& w, http::Request& r) {
  auto plan = loadPlan(w, r);
  if (!plan) return;
  allowedCameraGroups caller = callerCameraGroups(r);
  auto memberships = loadCameraMemberships(w, r, caller);
  if (!memberships) return;
  if (!caller.ids.empty()) {
    plan->Cameras = filterPlacedCameras(plan->Cameras.value_or(std::vector<models::PlacedCamera>{}),
                                        caller, *memberships);
  }
  json(w, *plan);
}

void floorPlanHandlers::create(http::ResponseWriter& w, http::Request& r) {
  limitBody(r, kFloorPlanBodyLimit);
  floorPlanBody in;
  if (!decodeJSON(w, r, in)) return;
  // Missing, null and empty names all end here, which makes the dereferences below valid. A name
  // of spaces is accepted.
  if (in.Name.value_or("").empty()) return error(w, "name is required", 400);
  if (nameTooLong(*in.Name)) return error(w, kNameTooLong, 400);
  // One reading of the clock, so a new plan has equal creation and update times.
  Time now = clock_.Now();
  models::FloorPlan p{.ID = models::UUID::New(),
                      .Name = *in.Name,
                      .Cameras = in.Cameras.value_or(std::vector<models::PlacedCamera>{}),
                      .Elements = in.Elements.value_or(std::vector<models::DrawnElement>{}),
                      .CreatedAt = now,
                      .UpdatedAt = now};
  if (auto st = plans_.CreateFloorPlan(r.Ctx(), p); !st) {
    return internalError(w, "create floor plan", st.error());
  }
  auditLog(r, "floor_plan_created", "floor_plan", p.ID.String(),
           nvr::json::Sorted{{"name", p.Name}});
  json(w, p, 201);
}

void floorPlanHandlers::update(http::ResponseWriter& w, http::Request& r) {
  limitBody(r, kFloorPlanBodyLimit);
  // Loading before decoding means an unknown id gets 404 even when the body is not valid JSON.
  auto plan = loadPlan(w, r);
  if (!plan) return;
  floorPlanBody in;
  if (!decodeJSON(w, r, in)) return;
  // The edits go to the loaded copy, so a refusal stores nothing: {"name":"","cameras":[]} is
  // answered 400 and the cameras stay.
  if (in.Name) {
    if (in.Name->empty()) return error(w, "name cannot be empty", 400);
    if (nameTooLong(*in.Name)) return error(w, kNameTooLong, 400);
    plan->Name = *in.Name;
  }
  // A present list replaces the stored one whole, and [] clears it; an absent or null key keeps
  // it.
  if (in.Cameras) plan->Cameras = std::move(*in.Cameras);
  if (in.Elements) plan->Elements = std::move(*in.Elements);
  plan->UpdatedAt = clock_.Now();
  if (auto st = plans_.UpdateFloorPlan(r.Ctx(), *plan); !st) {
    return internalError(w, "update floor plan", st.error());
  }
  auditLog(r, "floor_plan_updated", "floor_plan", plan->ID.String());
  json(w, *plan);
}

void floorPlanHandlers::remove(http::ResponseWriter& w, http::Request& r) {
  auto id = pathUUID(w, r, "id");
  if (!id) return;
  // No lookup first: the store reports an unknown id, which becomes the 404.
  if (auto st = plans_.DeleteFloorPlan(r.Ctx(), *id); !st) {
    return storeError(w, st.error(), 404, kNotFound, "delete floor plan");
  }
  auditLog(r, "floor_plan_deleted", "floor_plan", id->String());
  w.WriteHeader(204);
}

}  // namespace nvr::api
