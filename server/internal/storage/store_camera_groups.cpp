// Camera groups, their members and their recording schedules. On writes an
// absent CameraIDs list leaves the stored members alone; an empty one removes
// them.

#include "server/internal/storage/store.h"

namespace nvr::storage {

namespace {

using models::CameraGroup;
using models::CameraGroupRef;
using models::UUID;

// scanCameraGroup reads these columns by position, 0 to 6, and both inserts bind seven values in
// this order. A change here must be made in all three places.
constexpr std::string_view kGroupColumns =
    "id, name, description, color, schedule, created_at, updated_at";

// Turns JSON exceptions into an error result. The writers call it before withTx, so a schedule
// that cannot be serialised fails before a transaction begins.
Result<std::string> marshalSchedule(const models::Schedule& s) {
  try {
    return models::Json(s).dump();
  } catch (const std::exception& e) {
    return Fail(Wrap("marshal schedule", Error(e.what())));
  }
}

// The try block covers two failures: text that is not JSON, and valid JSON that does not convert
// to a Schedule.
Result<models::Schedule> parseSchedule(std::string_view text) {
  try {
    return models::Json::parse(text).get<models::Schedule>();
  } catch (const std::exception& e) {
    return Fail(Wrap("parse schedule", Error(e.what())));
  }
}

// Builds a group from its own row and leaves CameraIDs unset; GetCameraGroup and ListCameraGroups
// fill that in from the members table. One unreadable ID, schedule or time fails the whole group.
Result<CameraGroup> scanCameraGroup(const Row& r) {
  CameraGroup g;
  auto id = parseUUID(r, 0);
  if (!id) return Fail(Wrap("parse camera_group id", id.error()));
  g.ID = *id;
  g.Name = r.Text(1);
  g.Description = r.Text(2);
  g.Color = r.Text(3);
  auto sched = parseSchedule(r.Text(4));
  if (!sched) return Fail(sched.error());
  g.Schedule = std::move(*sched);
  auto created = parseTime(r.Text(5));
  if (!created) return Fail(Wrap("parse created_at", created.error()));
  g.CreatedAt = *created;
  auto updated = parseTime(r.Text(6));
  if (!updated) return Fail(Wrap("parse updated_at", updated.error()));
  g.UpdatedAt = *updated;
  return g;
}

// camera_id, group_id, name, color
struct Membership {
  UUID cameraID;
  CameraGroupRef ref;
};
// Expects the column order of kMembershipQuery: the camera at 0, then the group's ID, name and
// color at 1 to 3.
Result<Membership> scanMembership(const Row& r) {
  Membership m;
  auto cam = parseUUID(r, 0);
  if (!cam) return Fail(Wrap("parse camera_id in camera_group_members", cam.error()));
  m.cameraID = *cam;
  auto group = parseUUID(r, 1);
  if (!group) return Fail(Wrap("parse group_id in camera_group_members", group.error()));
  m.ref = {*group, r.Text(2), r.Text(3)};
  return m;
}

// Ends after the join so that callers can append their own WHERE and ORDER BY. The inner join
// leaves out a membership whose group row does not exist.
constexpr std::string_view kMembershipQuery =
    "SELECT m.camera_id, g.id, g.name, g.color FROM camera_group_members m "
    "JOIN camera_groups g ON g.id = m.group_id";

// Replaces the whole set by deleting all members and inserting the given ones. It takes a Tx
// because the two steps belong together: on its own, a failed insert would leave the group with
// part of its members.
Status setCameraGroupMembers(const Context& ctx, Tx& tx, const UUID& groupID,
                             const std::vector<UUID>& cameraIDs) {
  auto del = tx.Exec(ctx, "DELETE FROM camera_group_members WHERE group_id = ?", {groupID.String()});
  if (!del) return Fail(Wrap("delete old members", del.error()));
  for (const UUID& cam : cameraIDs) {
    // The conflict clause lets a list such as A, B, A pass instead of failing the write on a
    // uniqueness conflict. It does not cover foreign key errors.
    auto ins = tx.Exec(ctx,
                       "INSERT INTO camera_group_members (group_id, camera_id) VALUES (?, ?) "
                       "ON CONFLICT DO NOTHING",
                       {groupID.String(), cam.String()});
    if (!ins) return Fail(Wrap("insert member", ins.error()));
  }
  return Ok();
}

// Create, update and upsert call this after writing the group row and in the same transaction, so
// group and members change together.
Status replaceMembers(const Context& ctx, Tx& tx, const CameraGroup& g) {
  if (!g.CameraIDs) return Ok();
  if (Status st = setCameraGroupMembers(ctx, tx, g.ID, *g.CameraIDs); !st)
    return Fail(Wrap("set members", st.error()));
  return Ok();
}

// Gives "?,?,?" for 3 and an empty string for 0. The caller must bind exactly n arguments and rule
// out n = 0, which would produce an empty IN list.
std::string placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ",?";
  return s;
}

}  // namespace

// The caller supplies the ID and both times. The group row goes in first because the member rows
// refer to it.
Status store::CreateCameraGroup(const Context& ctx, const CameraGroup& g) {
  auto sched = marshalSchedule(g.Schedule);
  if (!sched) return Fail(sched.error());
  return withTx(ctx, [&](Tx& tx) -> Status {
    auto r = tx.Exec(ctx,
                     fmt::format("INSERT INTO camera_groups ({}) VALUES (?, ?, ?, ?, ?, ?, ?)",
                                 kGroupColumns),
                     {g.ID.String(), g.Name, g.Description, g.Color, *sched,
                      formatTime(g.CreatedAt), formatTime(g.UpdatedAt)});
    if (!r) return Fail(r.error());
    return replaceMembers(ctx, tx, g);
  });
}

Result<CameraGroup> store::GetCameraGroup(const Context& ctx, const UUID& id) {
  // The row callback can only return a status, so the parsed group travels out through this
  // variable. It is filled when the callback runs, which is why it may be read only after st has
  // been checked.
  std::optional<Result<CameraGroup>> group;
  Status st = pool_->QueryRow(
      ctx, fmt::format("SELECT {} FROM camera_groups WHERE id = ?", kGroupColumns), {id.String()},
      [&](const Row& r) {
        // Returns Ok even if parsing failed. The parse error stays in group and is reported below
        // as it is, without the "scan camera_group" prefix meant for query errors.
        group = scanCameraGroup(r);
        return Ok();
      });
  if (!st) {
    // A missing group is passed through notFound, unlike GetCamera, which hands out the plain "no
    // rows" error.
    if (Is(st.error(), ErrNoRows)) return Fail(notFound(st.error()));
    return Fail(Wrap("scan camera_group", st.error()));
  }
  if (!*group) return Fail(group->error());
  CameraGroup g = std::move(**group);
  // The list is present even for a group without members. A group read here and passed to
  // UpdateCameraGroup therefore has its members rewritten, unless the caller resets CameraIDs.
  auto members = queryListNonNil(
      ctx, *pool_, scanUUID,
      "SELECT camera_id FROM camera_group_members WHERE group_id = ? ORDER BY camera_id",
      {id.String()});
  if (!members) return Fail(Wrap("list members", members.error()));
  g.CameraIDs = std::move(*members);
  return g;
}

// Uses two queries however many groups there are: one for the groups and one for all memberships,
// matched in memory by group ID.
Result<MaybeList<CameraGroup>> store::ListCameraGroups(const Context& ctx) {
  auto groups = queryList(ctx, *pool_, scanCameraGroup,
                          fmt::format("SELECT {} FROM camera_groups ORDER BY name", kGroupColumns));
  if (!groups) return Fail(groups.error());
  if (!*groups) return groups;
  std::map<UUID, std::vector<UUID>> members;
  // No ORDER BY, so the camera order within a group is unspecified here, while GetCameraGroup
  // sorts by camera ID.
  Status st = pool_->Query(ctx, "SELECT group_id, camera_id FROM camera_group_members", {},
                           [&](const Row& r) -> Status {
                             auto g = parseUUID(r, 0);
                             if (!g) return Fail(g.error());
                             auto c = parseUUID(r, 1);
                             if (!c) return Fail(c.error());
                             members[*g].push_back(*c);
                             return Ok();
                           });
  if (!st) return Fail(Wrap("list all members", st.error()));
  for (CameraGroup& g : **groups) {
    auto m = members.find(g.ID);
    // Moving the vector out of the map is fine because a group ID occurs once in the list. A group
    // with no map entry gets an empty list, not an absent one.
    g.CameraIDs = m == members.end() ? std::vector<UUID>{} : std::move(m->second);
  }
  return groups;
}

// Writes without comparing timestamps, unlike UpsertCameraGroup, and leaves created_at as stored.
Status store::UpdateCameraGroup(const Context& ctx, const CameraGroup& g) {
  auto sched = marshalSchedule(g.Schedule);
  if (!sched) return Fail(sched.error());
  return withTx(ctx, [&](Tx& tx) -> Status {
    auto r = tx.Exec(ctx,
                     "UPDATE camera_groups SET name = ?, description = ?, color = ?, schedule = ?, "
                     "updated_at = ? WHERE id = ?",
                     {g.Name, g.Description, g.Color, *sched, formatTime(g.UpdatedAt),
                      g.ID.String()});
    if (!r) return Fail(r.error());
    return replaceMembers(ctx, tx, g);
  });
}

// Inserts the group or, if the ID exists, overwrites it when the WHERE clause accepts the incoming
// updated_at against the stored one. The stored created_at is kept. A rejected update touches no
// row, which shows up as zero rows affected.
Status store::UpsertCameraGroup(const Context& ctx, const CameraGroup& g) {
  auto sched = marshalSchedule(g.Schedule);
  if (!sched) return Fail(sched.error());
  return withTx(ctx, [&](Tx& tx) -> Status {
    auto r = tx.Exec(
        ctx,
        fmt::format("INSERT INTO camera_groups ({}) VALUES (?, ?, ?, ?, ?, ?, ?) "
                    "ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
                    "description = excluded.description, color = excluded.color, "
                    "schedule = excluded.schedule, updated_at = excluded.updated_at "
                    "WHERE nvr_not_older(excluded.updated_at, camera_groups.updated_at)",
                    kGroupColumns),
        {g.ID.String(), g.Name, g.Description, g.Color, *sched, formatTime(g.CreatedAt),
         formatTime(g.UpdatedAt)});
    if (!r) return Fail(r.error());
    // Without this return, an outdated copy would leave the name and schedule alone but still
    // replace the members.
    if (r->rowsAffected == 0) return Ok();  // the stored group is newer; its members stay
    return replaceMembers(ctx, tx, g);
  });
}

// An ID with no row deletes nothing and still returns Ok.
Status store::DeleteCameraGroup(const Context& ctx, const UUID& id) {
  auto r = pool_->Exec(ctx, "DELETE FROM camera_groups WHERE id = ?", {id.String()});
  if (!r) return Fail(r.error());
  return Ok();
}

// Takes a plain vector, so there is no "leave alone" case: an empty one clears the group. The
// group row and its updated_at stay unchanged, so UpsertCameraGroup's time comparison does not see
// this edit.
Status store::SetCameraGroupMembers(const Context& ctx, const UUID& groupID,
                                    const std::vector<UUID>& cameraIDs) {
  return withTx(ctx,
                [&](Tx& tx) { return setCameraGroupMembers(ctx, tx, groupID, cameraIDs); });
}

Result<MaybeList<models::Camera>> store::ListCamerasByCameraGroups(
    const Context& ctx, const std::vector<UUID>& cameraGroupIDs) {
  // No groups means no filter, so all cameras are returned, not none.
  if (cameraGroupIDs.empty()) return ListCameras(ctx);

  Args groupArgs;
  for (const UUID& g : cameraGroupIDs) groupArgs.emplace_back(g.String());
  // The subquery selects by membership without joining, so a camera that is in two of the
  // requested groups appears once.
  auto cams = queryListNonNil(
      ctx, *pool_, scanCamera,
      fmt::format("SELECT id, name, ip_address, onvif_address, manufacturer, model, "
                  "firmware_version, serial_number, hardware_id, mac_address, assigned_node_id, "
                  "enabled, created_at, updated_at, last_time_sync, time_drift_ms FROM cameras "
                  "WHERE id IN (SELECT camera_id FROM camera_group_members WHERE group_id IN ({})) "
                  "ORDER BY name",
                  placeholders(cameraGroupIDs.size())),
      groupArgs);
  if (!cams) return Fail(cams.error());
  // Returns a present but empty list and keeps the queries below from being built with an empty IN
  // list.
  if (cams->empty()) return MaybeList<models::Camera>(std::vector<models::Camera>{});

  // The pointers refer to elements of *cams, so that vector must not grow, shrink or be reordered
  // until both queries below are done. It is moved out only in the final return.
  std::map<UUID, models::Camera*> byID;
  Args camArgs;
  for (models::Camera& c : *cams) {
    // Both lists must exist before the callbacks run, because those append through the optional
    // without checking it. It also gives cameras without streams or groups empty lists.
    c.Streams.emplace();
    c.CameraGroups.emplace();
    byID[c.ID] = &c;
    camArgs.emplace_back(c.ID.String());
  }
  const std::string in = placeholders(cams->size());
  Status st = pool_->Query(
      ctx,
      fmt::format("SELECT id, camera_id, url, role, width, height, onvif_token, username, "
                  "password FROM camera_streams WHERE camera_id IN ({}) ORDER BY id",
                  in),
      camArgs, [&](const Row& r) -> Status {
        auto s = scanStream(r);
        if (!s) return Fail(s.error());
        // Looks up with find because operator[] would insert a null pointer for an unknown camera,
        // which would then be dereferenced.
        if (auto it = byID.find(s->CameraID); it != byID.end())
          it->second->Streams->push_back(std::move(*s));
        return Ok();
      });
  if (!st) return Fail(Wrap("list streams for filtered cameras", st.error()));
  // Filters by camera and not by the requested groups: a camera found through group A that is also
  // in B gets both references.
  st = pool_->Query(ctx,
                    fmt::format("{} WHERE m.camera_id IN ({}) ORDER BY g.name", kMembershipQuery, in),
                    camArgs, [&](const Row& r) -> Status {
                      auto m = scanMembership(r);
                      if (!m) return Fail(m.error());
                      if (auto it = byID.find(m->cameraID); it != byID.end())
                        it->second->CameraGroups->push_back(std::move(m->ref));
                      return Ok();
                    });
  if (!st) return Fail(Wrap("list camera groups for filtered cameras", st.error()));
  return MaybeList<models::Camera>(std::move(*cams));
}

// A camera in no group has no key in the map, so callers must treat a missing key as an empty
// list. Rows arrive by group name, which leaves each camera's vector in that order.
Result<std::map<UUID, std::vector<CameraGroupRef>>> store::ListAllCameraGroupMemberships(
    const Context& ctx) {
  std::map<UUID, std::vector<CameraGroupRef>> out;
  Status st = pool_->Query(ctx, fmt::format("{} ORDER BY g.name", kMembershipQuery), {},
                           [&](const Row& r) -> Status {
                             auto m = scanMembership(r);
                             if (!m) return Fail(m.error());
                             out[m->cameraID].push_back(std::move(m->ref));
                             return Ok();
                           });
  if (!st) return Fail(st.error());
  return out;
}

// Does not check that the camera exists; an unknown ID gives an empty list.
Result<std::vector<CameraGroupRef>> store::GetCameraGroupsForCamera(const Context& ctx,
                                                                    const UUID& cameraID) {
  std::vector<CameraGroupRef> out;
  Status st = pool_->Query(
      ctx,
      "SELECT g.id, g.name, g.color FROM camera_groups g "
      "JOIN camera_group_members m ON m.group_id = g.id WHERE m.camera_id = ? ORDER BY g.name",
      {cameraID.String()}, [&](const Row& r) -> Status {
        auto id = parseUUID(r, 0);
        if (!id) return Fail(Wrap("parse camera_group id", id.error()));
        out.push_back({*id, r.Text(1), r.Text(2)});
        return Ok();
      });
  if (!st) return Fail(st.error());
  return out;
}

// Yields one schedule per group and merges nothing: a camera in three groups gets three, in no set
// order and with equal ones repeated.
Result<MaybeList<models::Schedule>> store::GetSchedulesForCamera(const Context& ctx,
                                                                 const UUID& cameraID) {
  return queryList(
      ctx, *pool_, [](const Row& r) { return parseSchedule(r.Text(0)); },
      "SELECT g.schedule FROM camera_groups g JOIN camera_group_members m ON m.group_id = g.id "
      "WHERE m.camera_id = ?",
      {cameraID.String()});
}

}  // namespace nvr::storage
