/*
 * Serves the camera-group routes over the group store. A change is checked in full before the
 * first write, then stored, announced to the peers with the complete member list, written to the
 * audit log and answered, in that order. A failure ends the handler with its reply, so a refused
 * request leaves no event or audit row. Where members must not be rewritten, the handlers keep two
 * copies of the group: one for the store without members, one with them for the event and the
 * reply.
 */
#include "server/internal/api/cameras/camera_groups_endpoints.h"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <utility>

#include "server/internal/api/accounts/audit.h"
#include "server/internal/api/cameras/record_names.h"
#include "server/pkg/models/event_log.h"
#include "server/platform/http/json.h"

namespace nvr::api {

namespace {

using models::CameraGroup;
using models::Json;

const std::set<std::string, std::less<>> validScheduleDays = {"mon", "tue", "wed", "thu",
                                                              "fri", "sat", "sun"};

// Absent (or null) fields are empty on create and left as stored on update.
struct cameraGroupBody {
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::optional<std::string> Color;
  std::optional<models::Schedule> Schedule;
  std::optional<std::vector<std::string>> CameraIDs;
};
void from_json(const Json& j, cameraGroupBody& v) {
  models::detail::Reader{j}("name", v.Name)("description", v.Description)("color", v.Color)(
      "schedule", v.Schedule)("camera_ids", v.CameraIDs);
}

// Here an absent list counts as empty and clears the group, unlike in cameraGroupBody, where an
// update leaves the members alone.
struct membersBody {
  std::optional<std::vector<std::string>> CameraIDs;
};
void from_json(const Json& j, membersBody& v) {
  models::detail::Reader{j}("camera_ids", v.CameraIDs);
}

// A schedule is only ever valid or not: its error text is the reply.
Status checkSchedule(const models::Schedule& s) { return validateSchedule(s.Mode, s.Days); }

}  // namespace

// Stops at the first fault, and the days come in key order: with both "monday" and "funday" sent,
// the error names "funday".
Status validateSchedule(std::string_view mode,
                        const std::map<std::string, std::vector<models::TimeRange>>& days) {
  // The days are not looked at in these modes, so they may hold keys and ranges that "custom"
  // would refuse.
  if (mode.empty() || mode == models::kScheduleAlways || mode == models::kScheduleNever) {
    return Ok();
  }
  if (mode != models::kScheduleCustom) return Fail(fmt::format("invalid schedule mode: {}", mode));
  for (const auto& [day, ranges] : days) {
    if (!validScheduleDays.contains(day)) return Fail(fmt::format("invalid day key: {}", day));
    for (const models::TimeRange& tr : ranges) {
      int from = models::ParseHour(tr.From);
      int to = models::ParseHour(tr.To);
      // Hour 24 is allowed as an end, so 22 to 24 passes. A range cannot cross midnight: 22 to 6
      // fails on from >= to and has to be sent as 22 to 24 and, under the next day, 0 to 6.
      if (from < 0 || from > 23 || to < 1 || to > 24 || from >= to) {
        return Fail(fmt::format("invalid time range: {}-{}", tr.From, tr.To));
      }
    }
  }
  return Ok();
}

cameraGroupHandlers::cameraGroupHandlers(base b, EventBus& eb, storage::CameraGroupStore& groups,
                                         storage::AccountStore& accounts, Clock& clock)
    : base(std::move(b)), eb_(eb), groups_(groups), accounts_(accounts), clock_(clock) {}

std::optional<CameraGroup> cameraGroupHandlers::loadGroup(http::ResponseWriter& w, http::Request& r,
                                                          const models::UUID& id) {
  auto g = groups_.GetCameraGroup(r.Ctx(), id);
  if (g) return std::move(*g);
  // The reply is written here, so a caller that gets nullopt must return without writing another.
  storeError(w, g.error(), 404, "camera group not found", "get camera group");
  return std::nullopt;
}

// The member ids travel with the group, so that a peer's camera access and
// recording schedules follow member changes made here.
void cameraGroupHandlers::announce(http::Request& r, const CameraGroup& g) {
  eb_.broadcastEvent(r.Ctx(), models::kEventCameraGroupUpdated,
                     Json(models::CameraGroupPayload{g}));
}

void cameraGroupHandlers::listCameraGroups(http::ResponseWriter& w, http::Request& r) {
  auto groups = groups_.ListCameraGroups(r.Ctx());
  if (!groups) return internalError(w, "list camera groups", groups.error());
  // A store result without a list is answered as an empty array, not as null.
  json(w, Json(groups->value_or(std::vector<CameraGroup>{})));
}

void cameraGroupHandlers::getCameraGroup(http::ResponseWriter& w, http::Request& r) {
  std::optional<models::UUID> id = pathUUID(w, r, "id");
  if (!id) return;
  std::optional<CameraGroup> g = loadGroup(w, r, *id);
  if (!g) return;
  json(w, Json(*g));
}

void cameraGroupHandlers::createCameraGroup(http::ResponseWriter& w, http::Request& r) {
  // The limit has to be set before decodeJSON reads the body. It is 64 << 10, or 65536 bytes.
  limitBody(r, kCameraGroupBodyLimit);
  cameraGroupBody body;
  if (!decodeJSON(w, r, body)) return;
  // Catches an absent, a null and an empty name alike, which is what makes the *body.Name below
  // valid. A name of one space passes.
  if (body.Name.value_or("").empty()) return error(w, "name is required", 400);
  if (nameTooLong(*body.Name)) return error(w, kNameTooLong, 400);
  models::Schedule schedule = body.Schedule.value_or(models::Schedule{});
  if (Status s = checkSchedule(schedule); !s) return error(w, s.error(), 400);
  auto members = parseUUIDs(body.CameraIDs.value_or(std::vector<std::string>{}));
  if (!members) return error(w, members.error(), 400);

  // Read once, so that a new group has equal creation and update times.
  Time now = clock_.Now();
  CameraGroup g{.ID = models::UUID::New(),
                .Name = *body.Name,
                .Description = body.Description.value_or(""),
                .Color = body.Color.value_or(""),
                .Schedule = std::move(schedule),
                .CameraIDs = std::move(*members),
                .CreatedAt = now,
                .UpdatedAt = now};
  if (Status s = groups_.CreateCameraGroup(r.Ctx(), g); !s) {
    // The name is not looked up beforehand. The store's unique constraint decides, so two creates
    // racing for one name cannot both succeed.
    if (isUniqueViolation(s.error())) return error(w, "camera group name already exists", 409);
    return internalError(w, "create camera group", s.error());
  }
  announce(r, g);
  auditLog(r, "camera_group_created", "camera_group", g.ID.String(),
           nvr::json::Sorted{{"name", g.Name}});
  json(w, Json(g), 201);
}

void cameraGroupHandlers::updateCameraGroup(http::ResponseWriter& w, http::Request& r) {
  limitBody(r, kCameraGroupBodyLimit);
  std::optional<models::UUID> id = pathUUID(w, r, "id");
  if (!id) return;
  // Loaded before the body is read, so an unknown id gets 404 even when the body is malformed. The
  // loaded group is also the base that the sent fields are laid over.
  std::optional<CameraGroup> g = loadGroup(w, r, *id);
  if (!g) return;
  cameraGroupBody body;
  if (!decodeJSON(w, r, body)) return;
  if (body.Name) {
    if (body.Name->empty()) return error(w, "name cannot be empty", 400);
    if (nameTooLong(*body.Name)) return error(w, kNameTooLong, 400);
    g->Name = *body.Name;
  }
  if (body.Description) g->Description = *body.Description;
  if (body.Color) g->Color = *body.Color;
  if (body.Schedule) {
    if (Status s = checkSchedule(*body.Schedule); !s) return error(w, s.error(), 400);
    g->Schedule = *body.Schedule;
  }
  // From here `write` is what the store gets and `g` is what the event and the reply show. They
  // differ when no members were sent: `g` then still lists those loaded above.
  CameraGroup write = *g;
  // An empty list is a value and removes the members; null or no list at all leaves them in place.
  if (body.CameraIDs) {
    auto members = parseUUIDs(*body.CameraIDs);
    if (!members) return error(w, members.error(), 400);
    g->CameraIDs = write.CameraIDs = std::move(*members);
  } else {
    write.CameraIDs.reset();  // the stored members stay, whatever changed them meanwhile
  }
  // The same time goes into both copies, so the peers and the client see the stored one.
  g->UpdatedAt = write.UpdatedAt = clock_.Now();
  if (Status s = groups_.UpdateCameraGroup(r.Ctx(), write); !s) {
    if (isUniqueViolation(s.error())) return error(w, "camera group name already exists", 409);
    return internalError(w, "update camera group", s.error());
  }
  announce(r, *g);
  auditLog(r, "camera_group_updated", "camera_group", id->String(),
           nvr::json::Sorted{{"name", g->Name}});
  json(w, Json(*g));
}

void cameraGroupHandlers::deleteCameraGroup(http::ResponseWriter& w, http::Request& r) {
  std::optional<models::UUID> id = pathUUID(w, r, "id");
  if (!id) return;
  // Answers 404 for an unknown group; the loaded value itself is not needed.
  if (!loadGroup(w, r, *id)) return;
  // A user group left without camera groups would see every camera.
  auto scoped = accounts_.ListGroupsOnlyScopedToCameraGroup(r.Ctx(), *id);
  if (!scoped) return internalError(w, "list user groups of camera group", scoped.error());
  // A group scoped to this and another camera group does not block the deletion, since the other
  // one still restricts it.
  if (!scoped->empty()) {
    return error(w, "camera group is the last camera group of a user group", 409);
  }
  if (Status s = groups_.DeleteCameraGroup(r.Ctx(), *id); !s) {
    return internalError(w, "delete camera group", s.error());
  }
  eb_.broadcastEvent(r.Ctx(), models::kEventCameraGroupDeleted,
                     Json(models::CameraGroupDeletedPayload{*id}));
  auditLog(r, "camera_group_deleted", "camera_group", id->String());
  w.WriteHeader(204);
}

void cameraGroupHandlers::setCameraGroupCameras(http::ResponseWriter& w, http::Request& r) {
  limitBody(r, kCameraGroupBodyLimit);
  std::optional<models::UUID> id = pathUUID(w, r, "id");
  if (!id) return;
  std::optional<CameraGroup> g = loadGroup(w, r, *id);
  if (!g) return;
  membersBody body;
  if (!decodeJSON(w, r, body)) return;
  // Kept as sent, because its size goes into the audit row after the parsed ids have been moved
  // away.
  const std::vector<std::string> sent = body.CameraIDs.value_or(std::vector<std::string>{});
  auto members = parseUUIDs(sent);
  if (!members) return error(w, members.error(), 400);
  // Members are written on their own first. The update that follows carries no member list and
  // serves to store the new UpdatedAt.
  if (Status s = groups_.SetCameraGroupMembers(r.Ctx(), *id, *members); !s) {
    return internalError(w, "set camera group cameras", s.error());
  }
  CameraGroup write = *g;
  write.CameraIDs.reset();  // written just now
  g->UpdatedAt = write.UpdatedAt = clock_.Now();
  g->CameraIDs = std::move(*members);
  if (Status s = groups_.UpdateCameraGroup(r.Ctx(), write); !s) {
    return internalError(w, "update camera group timestamp", s.error());
  }
  announce(r, *g);
  // Counts the ids sent, repeats included: sending b, a, b logs 3 although two cameras become
  // members.
  auditLog(r, "camera_group_cameras_assigned", "camera_group", id->String(),
           nvr::json::Sorted{{"count", sent.size()}});
  json(w, Json(*g));
}

}  // namespace nvr::api
