// Node rows, floor plans and per-account preference documents.

#include "server/internal/storage/store_codec.h"

namespace nvr::storage {

namespace {

using models::FloorPlan;
using models::UUID;

// GetNode and ListNodes both select these columns for scanNode, so one list keeps the two queries
// in the same order.
constexpr std::string_view kNodeColumns = "id, address, name, status, last_seen";

// Reads columns by position: id, name, cameras, elements, created_at, updated_at. Every query that
// uses it must select them in that order. The first column that does not parse fails the whole row
// with an error naming it, so no half-filled plan gets out.
Result<FloorPlan> scanFloorPlan(const Row& r) {
  FloorPlan p;
  Result<UUID> id = parseUUID(r, 0);
  if (!id) return Fail(Wrap("parse floor_plan id", id.error()));
  p.ID = *id;
  p.Name = r.Text(1);
  auto cameras = unmarshalJSON<std::vector<models::PlacedCamera>>(r.Text(2));
  if (!cameras) return Fail(Wrap("parse cameras", cameras.error()));
  p.Cameras = std::move(*cameras);
  auto elements = unmarshalJSON<std::vector<models::DrawnElement>>(r.Text(3));
  if (!elements) return Fail(Wrap("parse elements", elements.error()));
  p.Elements = std::move(*elements);
  Result<Time> created = parseTime(r.Text(4));
  if (!created) return Fail(Wrap("parse created_at", created.error()));
  p.CreatedAt = *created;
  Result<Time> updated = parseTime(r.Text(5));
  if (!updated) return Fail(Wrap("parse updated_at", updated.error()));
  p.UpdatedAt = *updated;
  return p;
}

struct PlanJSON {
  std::string cameras;
  std::string elements;
};

// Both lists are encoded before any SQL runs, so a plan that cannot be encoded leaves the table
// untouched.
Result<PlanJSON> marshalPlan(const FloorPlan& p) {
  auto cameras = marshalJSON(p.Cameras);
  if (!cameras) return Fail(Wrap("marshal cameras", cameras.error()));
  auto elements = marshalJSON(p.Elements);
  if (!elements) return Fail(Wrap("marshal elements", elements.error()));
  return PlanJSON{std::move(*cameras), std::move(*elements)};
}

}  // namespace

// ---- nodes

Status store::UpsertNode(const Context& ctx, const models::Node& n) {
  // The last call wins: a stored row is overwritten without comparing last_seen, unlike
  // preferences, which compare times.
  auto r = pool_->Exec(ctx,
                       "INSERT INTO nodes (id, address, name, status, last_seen) "
                       "VALUES (?, ?, ?, ?, ?) "
                       "ON CONFLICT(id) DO UPDATE SET address = excluded.address, "
                       "name = excluded.name, status = excluded.status, "
                       "last_seen = excluded.last_seen",
                       {n.ID.String(), n.Address, n.Name, n.Status, formatTime(n.LastSeen)});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<models::Node> store::GetNode(const Context& ctx, const UUID& id) {
  auto n = queryOne(ctx, *pool_, scanNode,
                    fmt::format("SELECT {} FROM nodes WHERE id = ?", kNodeColumns), {id.String()});
  if (!n) return Fail(n.error());
  // A missing node is reported as ErrNoRows, whereas GetFloorPlan reports ErrNotFound; callers
  // have to test for the right one.
  if (!*n) return Fail(ErrNoRows);
  return std::move(**n);
}

Result<MaybeList<models::Node>> store::ListNodes(const Context& ctx) {
  return queryList(ctx, *pool_, scanNode,
                   fmt::format("SELECT {} FROM nodes ORDER BY name", kNodeColumns));
}

// Deleting a node that does not exist succeeds, unlike deleting a floor plan.
Status store::DeleteNode(const Context& ctx, const UUID& id) {
  auto r = pool_->Exec(ctx, "DELETE FROM nodes WHERE id = ?", {id.String()});
  if (!r) return Fail(r.error());
  return Ok();
}

// ---- floor plans

Status store::CreateFloorPlan(const Context& ctx, const FloorPlan& p) {
  auto json = marshalPlan(p);
  if (!json) return Fail(json.error());
  auto r = pool_->Exec(ctx,
                       "INSERT INTO floor_plans (id, name, cameras, elements, created_at, "
                       "updated_at) VALUES (?, ?, ?, ?, ?, ?)",
                       {p.ID.String(), p.Name, json->cameras, json->elements,
                        formatTime(p.CreatedAt), formatTime(p.UpdatedAt)});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<FloorPlan> store::GetFloorPlan(const Context& ctx, const UUID& id) {
  // Holds the scan's own result outside the callback. The callback returns Ok even if scanning
  // failed, so a parse error reaches the caller as it is, without the "scan floor_plan" prefix
  // used for query errors.
  std::optional<Result<FloorPlan>> row;
  Status s = pool_->QueryRow(
      ctx,
      "SELECT id, name, cameras, elements, created_at, updated_at FROM floor_plans WHERE id = ?",
      {id.String()}, [&](const Row& r) {
        row.emplace(scanFloorPlan(r));
        return Ok();
      });
  if (!s) return Fail(Is(s.error(), ErrNoRows) ? ErrNotFound : Wrap("scan floor_plan", s.error()));
  // The query succeeded, so the callback has run and row is set.
  return std::move(*row);
}

// The literal '[]' takes the place of elements, so scanFloorPlan finds its fourth column and reads
// an empty list. Do not pass a plan from this list to UpdateFloorPlan: it writes elements too and
// would erase the stored drawing.
Result<MaybeList<FloorPlan>> store::ListFloorPlans(const Context& ctx) {
  // Lists never carry the drawings.
  return queryList(ctx, *pool_, scanFloorPlan,
                   "SELECT id, name, cameras, '[]', created_at, updated_at FROM floor_plans "
                   "ORDER BY name");
}

// Replaces name, cameras and elements together and leaves created_at alone; p.CreatedAt is
// ignored.
Status store::UpdateFloorPlan(const Context& ctx, const FloorPlan& p) {
  auto json = marshalPlan(p);
  if (!json) return Fail(json.error());
  auto r =
      pool_->Exec(ctx,
                  "UPDATE floor_plans SET name = ?, cameras = ?, elements = ?, updated_at = ? "
                  "WHERE id = ?",
                  {p.Name, json->cameras, json->elements, formatTime(p.UpdatedAt), p.ID.String()});
  if (!r) return Fail(r.error());
  // SQLite counts every row the WHERE matched, even if its values stay the same, so 0 means that
  // no plan has this id.
  if (r->rowsAffected == 0) return Fail(ErrNotFound);
  return Ok();
}

Status store::DeleteFloorPlan(const Context& ctx, const UUID& id) {
  auto r = pool_->Exec(ctx, "DELETE FROM floor_plans WHERE id = ?", {id.String()});
  if (!r) return Fail(r.error());
  // A second delete of the same plan therefore reports ErrNotFound.
  if (r->rowsAffected == 0) return Fail(ErrNotFound);
  return Ok();
}

// ---- preferences

Result<std::string> store::GetUserPreferences(const Context& ctx, const UUID& userID) {
  std::string data;
  Status s = pool_->QueryRow(ctx, "SELECT data FROM user_preferences WHERE user_id = ?",
                             {userID.String()}, [&](const Row& r) {
                               data = r.Text(0);
                               return Ok();
                             });
  if (!s) {
    // An account that has saved nothing gets an empty JSON object, not an error.
    if (Is(s.error(), ErrNoRows)) return std::string("{}");
    return Fail(s.error());
  }
  return data;
}

// The document is stored as given, without being parsed here. On conflict the WHERE clause lets
// the update through only if the new time is not older than the stored one. A refused update
// changes no row but is still a successful statement, so the caller gets Ok and is not told that
// the write was skipped.
Status store::SetUserPreferences(const Context& ctx, const UUID& userID, std::string_view data,
                                 Time updatedAt) {
  auto r = pool_->Exec(ctx,
                       "INSERT INTO user_preferences (user_id, data, updated_at) VALUES (?, ?, ?) "
                       "ON CONFLICT(user_id) DO UPDATE SET data = excluded.data, "
                       "updated_at = excluded.updated_at "
                       "WHERE nvr_not_older(excluded.updated_at, user_preferences.updated_at)",
                       {userID.String(), data, formatTime(updatedAt)});
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace nvr::storage
