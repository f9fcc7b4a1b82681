// User groups with their camera-group links, and client accounts.

#include <map>

#include "server/internal/storage/store_codec.h"

namespace nvr::storage {

namespace {

using models::ClientUser;
using models::Group;
using models::UUID;

// The order is fixed by scanGroup, which reads these columns by position from 0 to 5. A column
// added in the middle shifts the later reads. The group queries that select rows share this list,
// so the list and scanGroup must change together.
constexpr std::string_view kGroupColumns =
    "id, name, description, permissions, created_at, updated_at";
// scanClientUser reads these eight columns by position. The callers append their own WHERE or
// ORDER BY through the alias u. The LEFT JOIN keeps an account whose group row is not found, and
// COALESCE then gives it an empty group name instead of NULL.
constexpr std::string_view kClientUserSelect =
    "SELECT u.id, u.login, u.password_hash, u.group_id, COALESCE(g.name, ''), u.enabled, "
    "u.created_at, u.updated_at FROM client_users u LEFT JOIN groups g ON g.id = u.group_id";

// Fills a Group from its own row only. CameraGroupIDs stays unset, because the links live in
// group_camera_groups, and each caller has to fill it before handing the group out.
Result<Group> scanGroup(const Row& r) {
  Group g;
  Result<UUID> id = parseUUID(r, 0);
  if (!id) return Fail(Wrap("parse group id", id.error()));
  g.ID = *id;
  g.Name = r.Text(1);
  g.Description = r.Text(2);
  // Decoding into an optional list leaves room for an absent permission list beside an empty one.
  // A text that cannot be decoded fails the row, and a listing that contains that row with it.
  auto perms = unmarshalJSON<std::optional<std::vector<models::Permission>>>(r.Text(3));
  if (!perms) return Fail(Wrap("parse permissions", perms.error()));
  g.Permissions = std::move(*perms);
  Result<Time> created = parseTime(r.Text(4));
  if (!created) return Fail(Wrap("parse created_at", created.error()));
  g.CreatedAt = *created;
  Result<Time> updated = parseTime(r.Text(5));
  if (!updated) return Fail(Wrap("parse updated_at", updated.error()));
  g.UpdatedAt = *updated;
  return g;
}

// GroupName comes from the joined groups row. None of the writes below stores it, so a new group
// name shows up in the accounts without touching them.
Result<ClientUser> scanClientUser(const Row& r) {
  ClientUser u;
  Result<UUID> id = parseUUID(r, 0);
  if (!id) return Fail(Wrap("parse user id", id.error()));
  u.ID = *id;
  u.Login = r.Text(1);
  u.PasswordHash = r.Text(2);
  Result<UUID> group = parseUUID(r, 3);
  if (!group) return Fail(Wrap("parse group_id", group.error()));
  u.GroupID = *group;
  u.GroupName = r.Text(4);
  // The flag is stored as an integer, and each value other than 0 reads as enabled.
  u.Enabled = r.Int64(5) != 0;
  Result<Time> created = parseTime(r.Text(6));
  if (!created) return Fail(Wrap("parse created_at", created.error()));
  u.CreatedAt = *created;
  Result<Time> updated = parseTime(r.Text(7));
  if (!updated) return Fail(Wrap("parse updated_at", updated.error()));
  u.UpdatedAt = *updated;
  return u;
}

// A single-row read of a group or account: "no rows" passes unwrapped (for
// notFound), any other failure of the statement is wrapped with `step`.
Error scanError(std::string_view step, const Error& err) {
  return Is(err, ErrNoRows) ? err : Wrap(step, err);
}

// Works on a pool or a transaction, whichever the caller passes. Sorting by id makes the result
// independent of the order in which the links were written, and a group without links gives an
// empty list.
Result<std::vector<UUID>> listGroupCameraGroupIDs(const Context& ctx, Querier& q,
                                                  const UUID& groupID) {
  return queryListNonNil(ctx, q, scanUUID,
                         "SELECT camera_group_id FROM group_camera_groups WHERE group_id = ? "
                         "ORDER BY camera_group_id",
                         {groupID.String()});
}

// Replaces the group's links by `ids`, in list order.
Status setGroupCameraGroups(const Context& ctx, Tx& tx, const UUID& groupID,
                            const std::optional<std::vector<UUID>>& ids) {
  // The old links go first, so what remains afterwards is exactly the new list. This has to run in
  // the caller's transaction: if a later insert fails, the rollback brings the deleted links back.
  auto del = tx.Exec(ctx, "DELETE FROM group_camera_groups WHERE group_id = ?", {groupID.String()});
  if (!del) return Fail(Wrap("delete old camera groups", del.error()));
  // An absent list and an empty one end the same way, with no links stored, so the difference is
  // lost: both are read back as an empty list.
  if (!ids) return Ok();
  for (const UUID& id : *ids) {
    // A repeated id is skipped: the list b, a, b stores two rows. ON CONFLICT covers uniqueness
    // only, so an id without a camera group still fails on its foreign key and ends the whole
    // write.
    auto ins = tx.Exec(ctx,
                       "INSERT INTO group_camera_groups (group_id, camera_group_id) VALUES (?, ?) "
                       "ON CONFLICT DO NOTHING",
                       {groupID.String(), id.String()});
    if (!ins) return Fail(Wrap("insert camera group", ins.error()));
  }
  return Ok();
}

// The last step of the three group writers. It comes after the statement on the groups row and in
// the same transaction, so that the link rows find the group they refer to.
Status writeLinks(const Context& ctx, Tx& tx, const Group& g) {
  if (Status s = setGroupCameraGroups(ctx, tx, g.ID, g.CameraGroupIDs); !s)
    return Fail(Wrap("set camera groups", s.error()));
  return Ok();
}

}  // namespace

// ---- user groups

Status store::CreateGroup(const Context& ctx, const Group& g) {
  // Encoding comes before withTx, so a failure here returns without a transaction having been
  // opened.
  auto perms = marshalJSON(g.Permissions);
  if (!perms) return Fail(Wrap("marshal permissions", perms.error()));
  // The group row and its links are committed together or not at all; an error returned from the
  // lambda undoes both.
  return withTx(ctx, [&](Tx& tx) -> Status {
    auto r = tx.Exec(ctx,
                     "INSERT INTO groups (id, name, description, permissions, created_at, "
                     "updated_at) VALUES (?, ?, ?, ?, ?, ?)",
                     {g.ID.String(), g.Name, g.Description, *perms, formatTime(g.CreatedAt),
                      formatTime(g.UpdatedAt)});
    if (!r) return Fail(r.error());
    return writeLinks(ctx, tx, g);
  });
}

Result<Group> store::GetGroup(const Context& ctx, const UUID& id) {
  // The callback stores the scan result and reports Ok even when parsing failed. A bad column
  // value therefore stays apart from a failed statement: it is returned by the check on *row, with
  // the context scanGroup gave it, and does not pass through notFound.
  std::optional<Result<Group>> row;
  Status s = pool_->QueryRow(ctx, fmt::format("SELECT {} FROM groups WHERE id = ?", kGroupColumns),
                             {id.String()}, [&](const Row& r) {
                               row.emplace(scanGroup(r));
                               return Ok();
                             });
  // scanError runs first and leaves ErrNoRows as it is, so that notFound can recognise it and the
  // caller gets ErrNotFound for an unknown id.
  if (!s) return Fail(notFound(scanError("scan group", s.error())));
  if (!*row) return Fail(row->error());
  Group g = std::move(**row);
  auto links = listGroupCameraGroupIDs(ctx, *pool_, g.ID);
  if (!links) return Fail(Wrap("list camera groups", links.error()));
  g.CameraGroupIDs = std::move(*links);
  return g;
}

// Reads all links with one query and hands them out in memory, instead of running one link query
// for each group.
Result<MaybeList<Group>> store::ListGroups(const Context& ctx) {
  auto groups = queryList(ctx, *pool_, scanGroup,
                          fmt::format("SELECT {} FROM groups ORDER BY name", kGroupColumns));
  if (!groups) return Fail(groups.error());
  // With no groups the list is absent and is returned as such, before the links are read.
  if (!*groups) return groups;

  std::map<UUID, std::vector<UUID>> links;
  // push_back keeps the row order, so sorting by camera_group_id leaves each group's vector
  // sorted, in the same order GetGroup returns.
  Status s = pool_->Query(
      ctx, "SELECT group_id, camera_group_id FROM group_camera_groups ORDER BY camera_group_id", {},
      [&](const Row& r) -> Status {
        Result<UUID> group = parseUUID(r, 0);
        if (!group) return Fail(Wrap("parse group_id", group.error()));
        Result<UUID> cameraGroup = parseUUID(r, 1);
        if (!cameraGroup) return Fail(Wrap("parse camera_group_id", cameraGroup.error()));
        links[*group].push_back(*cameraGroup);
        return Ok();
      });
  if (!s) return Fail(Wrap("list all group camera groups", s.error()));
  for (Group& g : **groups) {
    auto it = links.find(g.ID);
    // A group without links gets an empty list, not an absent one. Moving the vector out of the
    // map is fine because each group id occurs once in the list.
    g.CameraGroupIDs = it == links.end() ? std::vector<UUID>{} : std::move(it->second);
  }
  return groups;
}

// created_at is left out of the statement, so the value in g is ignored and the stored one stays.
// The links are replaced as a whole, so g must carry the full list and not just the changes.
Status store::UpdateGroup(const Context& ctx, const Group& g) {
  auto perms = marshalJSON(g.Permissions);
  if (!perms) return Fail(Wrap("marshal permissions", perms.error()));
  return withTx(ctx, [&](Tx& tx) -> Status {
    auto r = tx.Exec(ctx,
                     "UPDATE groups SET name = ?, description = ?, permissions = ?, updated_at = ? "
                     "WHERE id = ?",
                     {g.Name, g.Description, *perms, formatTime(g.UpdatedAt), g.ID.String()});
    if (!r) return Fail(r.error());
    return writeLinks(ctx, tx, g);
  });
}

Status store::UpsertGroup(const Context& ctx, const Group& g) {
  auto perms = marshalJSON(g.Permissions);
  if (!perms) return Fail(Wrap("marshal permissions", perms.error()));
  return withTx(ctx, [&](Tx& tx) -> Status {
    // Inserts a new group, or overwrites the stored one unless the incoming updated_at is older.
    // With 2025-01-03 stored, a record of 2025-01-02 changes nothing. created_at is not in the
    // update list, so the first stored value survives.
    auto r = tx.Exec(ctx,
                     "INSERT INTO groups (id, name, description, permissions, created_at, "
                     "updated_at) VALUES (?, ?, ?, ?, ?, ?) "
                     "ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
                     "description = excluded.description, permissions = excluded.permissions, "
                     "updated_at = excluded.updated_at "
                     "WHERE nvr_not_older(excluded.updated_at, groups.updated_at)",
                     {g.ID.String(), g.Name, g.Description, *perms, formatTime(g.CreatedAt),
                      formatTime(g.UpdatedAt)});
    if (!r) return Fail(r.error());
    // Returning before writeLinks matters: otherwise a stale record would leave the group row
    // alone and still replace its links.
    if (r->rowsAffected == 0) return Ok();  // the stored group is newer
    return writeLinks(ctx, tx, g);
  });
}

// The link rows are deleted with the group by the schema. A group that still has accounts is
// refused by their foreign key, and an id without a row is not an error.
Status store::DeleteGroup(const Context& ctx, const UUID& id) {
  auto r = pool_->Exec(ctx, "DELETE FROM groups WHERE id = ?", {id.String()});
  if (!r) return Fail(r.error());
  return Ok();
}

// COUNT(*) yields a row even when nothing matches, so an unknown group gives 0 and not a "no rows"
// error.
Result<int64_t> store::CountUsersByGroup(const Context& ctx, const UUID& groupID) {
  int64_t n = 0;
  Status s = pool_->QueryRow(ctx, "SELECT COUNT(*) FROM client_users WHERE group_id = ?",
                             {groupID.String()}, [&](const Row& r) {
                               n = r.Int64(0);
                               return Ok();
                             });
  if (!s) return Fail(s.error());
  return n;
}

// Finds the groups whose one and only link is the given camera group. With COUNT(*) = 1, MAX is
// simply that single id. A group linked to yard and gate counts 2 and is left out, and a group
// without links has no row in the link table to be grouped.
Result<std::vector<Group>> store::ListGroupsOnlyScopedToCameraGroup(const Context& ctx,
                                                                    const UUID& cameraGroupID) {
  auto groups = queryListNonNil(
      ctx, *pool_, scanGroup,
      fmt::format("SELECT {} FROM groups WHERE id IN (SELECT group_id FROM group_camera_groups "
                  "GROUP BY group_id HAVING COUNT(*) = 1 AND MAX(camera_group_id) = ?) "
                  "ORDER BY name",
                  kGroupColumns),
      {cameraGroupID.String()});
  if (!groups) return Fail(groups.error());
  // The filter already proves what the links are, so they are set here without another query.
  for (Group& g : *groups) g.CameraGroupIDs = std::vector<UUID>{cameraGroupID};
  return groups;
}

// ---- client users

Status store::CreateClientUser(const Context& ctx, const ClientUser& u) {
  // A login already in use or a group that does not exist is rejected by the table's constraints.
  // The error is passed on unwrapped.
  auto r = pool_->Exec(ctx,
                       "INSERT INTO client_users (id, login, password_hash, group_id, enabled, "
                       "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       {u.ID.String(), u.Login, u.PasswordHash, u.GroupID.String(), u.Enabled,
                        formatTime(u.CreatedAt), formatTime(u.UpdatedAt)});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<ClientUser> store::GetClientUser(const Context& ctx, const UUID& id) {
  std::optional<Result<ClientUser>> row;
  Status s = pool_->QueryRow(ctx, fmt::format("{} WHERE u.id = ?", kClientUserSelect),
                             {id.String()}, [&](const Row& r) {
                               row.emplace(scanClientUser(r));
                               return Ok();
                             });
  if (!s) return Fail(notFound(scanError("scan client_user", s.error())));
  // No separate check is needed, unlike in GetGroup: the stored Result already holds either the
  // account or its parse error.
  return std::move(*row);
}

Result<ClientUser> store::GetClientUserByLogin(const Context& ctx, std::string_view login) {
  std::optional<Result<ClientUser>> row;
  // = on TEXT uses the BINARY collation: the login matches with its case.
  Status s = pool_->QueryRow(ctx, fmt::format("{} WHERE u.login = ?", kClientUserSelect), {login},
                             [&](const Row& r) {
                               row.emplace(scanClientUser(r));
                               return Ok();
                             });
  if (!s) return Fail(notFound(scanError("scan client_user", s.error())));
  return std::move(*row);
}

// Without accounts the list is absent, not empty.
Result<MaybeList<ClientUser>> store::ListClientUsers(const Context& ctx) {
  return queryList(ctx, *pool_, scanClientUser,
                   fmt::format("{} ORDER BY u.login", kClientUserSelect));
}

// Writes the hash exactly as given, so an empty one replaces the stored hash; UpsertClientUser is
// the call that keeps it. created_at is not written.
Status store::UpdateClientUser(const Context& ctx, const ClientUser& u) {
  auto r = pool_->Exec(ctx,
                       "UPDATE client_users SET login = ?, password_hash = ?, group_id = ?, "
                       "enabled = ?, updated_at = ? WHERE id = ?",
                       {u.Login, u.PasswordHash, u.GroupID.String(), u.Enabled,
                        formatTime(u.UpdatedAt), u.ID.String()});
  if (!r) return Fail(r.error());
  return Ok();
}

// One statement does the insert, the age check and the choice of hash, so no transaction is
// needed. A new account is stored as given, even with an empty hash. For a known id, an older
// record changes nothing, and an accepted one leaves created_at as it was.
Status store::UpsertClientUser(const Context& ctx, const ClientUser& u) {
  // A peer's record carries no password hash: the hash stored here stays
  // unless the record brings one.
  auto r = pool_->Exec(
      ctx,
      "INSERT INTO client_users (id, login, password_hash, group_id, enabled, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET login = excluded.login, "
      "password_hash = CASE WHEN excluded.password_hash <> '' THEN excluded.password_hash "
      "ELSE client_users.password_hash END, "
      "group_id = excluded.group_id, enabled = excluded.enabled, updated_at = excluded.updated_at "
      "WHERE nvr_not_older(excluded.updated_at, client_users.updated_at)",
      {u.ID.String(), u.Login, u.PasswordHash, u.GroupID.String(), u.Enabled,
       formatTime(u.CreatedAt), formatTime(u.UpdatedAt)});
  if (!r) return Fail(r.error());
  return Ok();
}

// Data tied to the account, such as its preferences, goes with the row. An unknown id is not an
// error.
Status store::DeleteClientUser(const Context& ctx, const UUID& id) {
  auto r = pool_->Exec(ctx, "DELETE FROM client_users WHERE id = ?", {id.String()});
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace nvr::storage
