/*
 * Serves the HTTP calls that list, read, create, change and delete user groups, and the listing of
 * permission names. A change is checked in full before anything is written; it then goes to the
 * store, the event bus and the audit log in that order, and the reply comes last. Updates and
 * deletes also push to the group's connections, between the event and the audit line. A check that
 * fails answers the request and returns at once, so a request gets one reply. The handlers share
 * only the objects given to the constructor and keep nothing between requests.
 */
#include "server/internal/api/accounts/groups.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "server/internal/api/accounts/audit.h"
#include "server/pkg/models/event_log.h"
#include "server/platform/http/json.h"

namespace nvr::api {

namespace {

// Absent (or null) fields leave the group as it is on update, and are empty on
// create.
struct groupBody {
  // Required on create, where a missing and an empty name both give 400. On update only an empty
  // one is refused.
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  // On update an empty list is not the same as an absent one: [] takes all permissions away, while
  // leaving the field out keeps them.
  std::optional<std::vector<std::string>> Permissions;
  std::optional<std::vector<std::string>> CameraGroupIDs;
};
void from_json(const models::Json& j, groupBody& v) {
  models::detail::Reader{j}("name", v.Name)("description", v.Description)(
      "permissions", v.Permissions)("camera_group_ids", v.CameraGroupIDs);
}

// The rows of the permission listing. "manage_vision" and "view_vision" are
// valid but have no row.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kPermissionRows = {{
    {models::kPermLiveView, "Live video view"},
    {models::kPermPlayback, "Archive playback"},
    {models::kPermFloorPlanView, "Floor plan view"},
    {models::kPermManageUsers, "Manage users & groups"},
    {models::kPermManageCameras, "Manage cameras & camera groups"},
    {models::kPermViewAudit, "View audit log"},
    {models::kPermViewCluster, "View cluster nodes"},
    {models::kPermManageFloorPlans, "Manage floor plans"},
    {models::kPermManageStorage, "Manage storage settings"},
    {models::kPermManageRemoteAccess, "Manage remote access"},
    {models::kPermManageCluster, "Manage cluster nodes"},
    {models::kPermRespondIncidents, "Respond to operator incidents"},
}};

}  // namespace

// Stops at the first unknown name, so a caller gets either the whole cleaned list or an error. For
// example "view_vision", "manage_vision", "view_vision" gives "view_vision", "manage_vision". The
// linear search for duplicates stays short because only valid names enter the list.
Result<std::vector<models::Permission>> checkPermissions(const std::vector<std::string>& names) {
  std::vector<models::Permission> out;
  for (const std::string& name : names) {
    if (!models::ValidPermission(name)) return Fail(fmt::format("unknown permission: {}", name));
    if (std::ranges::find(out, name) == out.end()) out.push_back(name);
  }
  return out;
}

// The bus, store, push and clock are kept by reference, so they must outlive the handlers.
groupHandlers::groupHandlers(base b, EventBus& eb, storage::GroupStore& groups, ClientPush& ws,
                             Clock& clock)
    : base(std::move(b)), eb_(eb), groups_(groups), ws_(ws), clock_(clock) {}

void groupHandlers::listGroups(http::ResponseWriter& w, http::Request& r) {
  auto groups = groups_.ListGroups(r.Ctx());
  if (!groups) return internalError(w, "list groups", groups.error());
  // The store may report success with no list at all; that is written as an empty array, so
  // clients get an array either way.
  json(w, models::Json(groups->value_or(std::vector<models::Group>{})));
}

void groupHandlers::getGroup(http::ResponseWriter& w, http::Request& r) {
  std::optional<models::UUID> id = pathUUID(w, r, "id");
  // The request has been answered by pathUUID when there is no id, so writing anything more here
  // would be a second reply.
  if (!id) return;
  auto group = groups_.GetGroup(r.Ctx(), *id);
  if (!group) return storeError(w, group.error(), 404, "group not found", "get group");
  json(w, models::Json(*group));
}

// Reads the fixed table and not the store, so the rows come in the table's order.
void groupHandlers::listPermissions(http::ResponseWriter& w, http::Request&) {
  models::Json rows = models::Json::array();
  for (const auto& [key, description] : kPermissionRows) {
    rows.push_back(models::Json{{"key", key}, {"description", description}});
  }
  json(w, rows);
}

void groupHandlers::createGroup(http::ResponseWriter& w, http::Request& r) {
  // Must come before decodeJSON, which reads the body; set later, the limit would not bound that
  // read.
  limitBody(r, kGroupBodyLimit);
  groupBody body;
  if (!decodeJSON(w, r, body)) return;
  // Past this check body.Name holds a value, which the plain dereference below relies on.
  if (body.Name.value_or("").empty()) return error(w, "name is required", 400);
  auto perms = checkPermissions(body.Permissions.value_or(std::vector<std::string>{}));
  if (!perms) return error(w, perms.error(), 400);
  auto cameraGroups = parseUUIDs(body.CameraGroupIDs.value_or(std::vector<std::string>{}));
  if (!cameraGroups) return error(w, cameraGroups.error(), 400);

  // Read once, so a new group has equal creation and update times.
  Time now = clock_.Now();
  // The id is made here and not by the store, so the event, the audit line and the reply can all
  // name the group.
  models::Group group{.ID = models::UUID::New(),
                      .Name = *body.Name,
                      .Description = body.Description.value_or(""),
                      .Permissions = std::move(*perms),
                      .CameraGroupIDs = std::move(*cameraGroups),
                      .CreatedAt = now,
                      .UpdatedAt = now};
  if (Status s = groups_.CreateGroup(r.Ctx(), group); !s) {
    // No lookup is made for the name beforehand: the store's own uniqueness rule decides, and its
    // violation becomes 409 where other failures become 500.
    if (isUniqueViolation(s.error())) return error(w, "group name already exists", 409);
    return internalError(w, "create group", s.error());
  }
  // Sent only once the store has accepted the group, or peers would hear of one that was never
  // saved. No push to members follows, since a group with a fresh id has none yet.
  eb_.broadcastEvent(r.Ctx(), models::kEventGroupUpdated,
                     models::Json(models::GroupPayload{group}));
  auditLog(r, "group_created", "group", group.ID.String(), nvr::json::Sorted{{"name", group.Name}});
  json(w, models::Json(group), 201);
}

// Loads the group, lays the given fields over that copy and writes the whole record back. A bad
// field returns before the write, so a body with a new name and an unknown permission changes
// nothing, although the copy's name was already replaced.
void groupHandlers::updateGroup(http::ResponseWriter& w, http::Request& r) {
  limitBody(r, kGroupBodyLimit);
  std::optional<models::UUID> id = pathUUID(w, r, "id");
  if (!id) return;
  // Read before the body is decoded, so an unknown id is answered 404 even when the JSON is
  // malformed.
  auto group = groups_.GetGroup(r.Ctx(), *id);
  if (!group) return storeError(w, group.error(), 404, "group not found", "get group");
  groupBody body;
  if (!decodeJSON(w, r, body)) return;
  if (body.Name) {
    if (body.Name->empty()) return error(w, "name cannot be empty", 400);
    group->Name = *body.Name;
  }
  if (body.Description) group->Description = *body.Description;
  if (body.Permissions) {
    auto perms = checkPermissions(*body.Permissions);
    if (!perms) return error(w, perms.error(), 400);
    group->Permissions = std::move(*perms);
  }
  if (body.CameraGroupIDs) {
    auto cameraGroups = parseUUIDs(*body.CameraGroupIDs);
    if (!cameraGroups) return error(w, cameraGroups.error(), 400);
    group->CameraGroupIDs = std::move(*cameraGroups);
  }
  group->UpdatedAt = clock_.Now();
  if (Status s = groups_.UpdateGroup(r.Ctx(), *group); !s) {
    if (isUniqueViolation(s.error())) return error(w, "group name already exists", 409);
    return internalError(w, "update group", s.error());
  }
  eb_.broadcastEvent(r.Ctx(), models::kEventGroupUpdated,
                     models::Json(models::GroupPayload{*group}));
  // Must follow the store write: clients react by fetching new tokens, which would still carry the
  // old permissions if the push came first.
  ws_.broadcastToGroup(models::kEventGroupUpdated, groupIDMsg(group->ID), group->ID.String());
  auditLog(r, "group_updated", "group", id->String(), nvr::json::Sorted{{"name", group->Name}});
  json(w, models::Json(*group));
}

void groupHandlers::deleteGroup(http::ResponseWriter& w, http::Request& r) {
  std::optional<models::UUID> id = pathUUID(w, r, "id");
  if (!id) return;
  // Read only to tell an unknown id apart with 404; the record itself is not used further.
  if (auto group = groups_.GetGroup(r.Ctx(), *id); !group) {
    return storeError(w, group.error(), 404, "group not found", "get group");
  }
  auto members = groups_.CountUsersByGroup(r.Ctx(), *id);
  if (!members) return internalError(w, "count users", members.error());
  // A group with members stays, as their accounts refer to it. With 2 members the answer is 409
  // and "cannot delete group with 2 user(s)".
  if (*members > 0) {
    return error(w, Errorf("cannot delete group with {} user(s)", *members), 409);
  }
  if (Status s = groups_.DeleteGroup(r.Ctx(), *id); !s) {
    return internalError(w, "delete group", s.error());
  }
  eb_.broadcastEvent(r.Ctx(), models::kEventGroupDeleted,
                     models::Json(models::GroupDeletedPayload{*id}));
  ws_.broadcastToGroup(models::kEventGroupDeleted, groupIDMsg(*id), id->String());
  auditLog(r, "group_deleted", "group", id->String());
  w.WriteHeader(204);
}

}  // namespace nvr::api
