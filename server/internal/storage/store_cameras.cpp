// Cameras and their streams. A camera is read back complete: streams in id
// order and camera-group references by group name, both empty lists (never
// absent) when there are none. On writes an absent Streams list leaves the
// stored streams alone; an empty one removes them.

#include <map>

#include "server/internal/storage/store.h"

namespace nvr::storage {

namespace {

using models::Camera;
using models::CameraStream;

// The order is the one scanCamera reads by. ListCamerasByCameraGroups spells out the same list by
// hand, so a new column has to be added there too.
constexpr std::string_view kCameraColumns =
    "id, name, ip_address, onvif_address, manufacturer, model, firmware_version, "
    "serial_number, hardware_id, mac_address, assigned_node_id, enabled, created_at, "
    "updated_at, last_time_sync, time_drift_ms";
constexpr std::string_view kStreamColumns =
    "id, camera_id, url, role, width, height, onvif_token, username, password";

// The 14 values must stay in the column order of kInsertCamera, since binding is by position. The
// time sync fields are left out because UpdateTimeSyncStatus writes them.
Args cameraRowArgs(const Camera& c) {
  return {c.ID.String(),     c.Name,           c.IPAddress,       c.ONVIFAddress,
          c.Manufacturer,    c.Model,          c.FirmwareVersion, c.SerialNumber,
          c.HardwareID,      c.MACAddress,     uuidOrNil(c.AssignedNodeID),
          c.Enabled ? 1 : 0, formatTime(c.CreatedAt), formatTime(c.UpdatedAt)};
}

// UpsertCamera appends its ON CONFLICT clause to this text, so nothing may follow the VALUES list.
constexpr std::string_view kInsertCamera =
    "INSERT INTO cameras (id, name, ip_address, onvif_address, manufacturer, model, "
    "firmware_version, serial_number, hardware_id, mac_address, assigned_node_id, enabled, "
    "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Ignores any ID already in the stream and overwrites it with the one the database assigned, which
// is why the stream is passed by mutable reference.
Status insertStream(const Context& ctx, Tx& tx, CameraStream& s) {
  auto r = tx.Exec(ctx,
                   "INSERT INTO camera_streams (camera_id, url, role, width, height, onvif_token, "
                   "username, password) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   {s.CameraID.String(), s.URL, s.Role, s.Width, s.Height, s.ONVIFToken,
                    s.Username, s.Password});
  if (!r) return Fail(r.error());
  s.ID = r->lastInsertID;
  return Ok();
}

// Requires c.Streams to be present; both callers check that first. The stream's CameraID is
// overwritten, so callers need not set it and cannot attach a stream to another camera.
Status insertStreams(const Context& ctx, Tx& tx, Camera& c) {
  for (CameraStream& s : *c.Streams) {
    s.CameraID = c.ID;
    if (Status st = insertStream(ctx, tx, s); !st) return Fail(Wrap("insert stream", st.error()));
  }
  return Ok();
}

// Deletes and reinserts instead of comparing, so even an unchanged stream gets its ID assigned
// anew. Code that holds stream IDs must take the new ones from c after the write.
Status replaceStreams(const Context& ctx, Tx& tx, Camera& c) {
  if (!c.Streams) return Ok();
  auto del = tx.Exec(ctx, "DELETE FROM camera_streams WHERE camera_id = ?", {c.ID.String()});
  if (!del) return Fail(Wrap("delete old streams", del.error()));
  return insertStreams(ctx, tx, c);
}

// Has no delete step, since a camera that was just inserted has no streams to replace. The camera
// row goes in first because the streams refer to it.
Status createCameraTx(const Context& ctx, Tx& tx, Camera& c) {
  if (auto r = tx.Exec(ctx, kInsertCamera, cameraRowArgs(c)); !r) return Fail(r.error());
  if (!c.Streams) return Ok();
  return insertStreams(ctx, tx, c);
}

// Leaves created_at and the time sync columns as stored, then lets replaceStreams decide about the
// streams within the same transaction.
Status updateCameraTx(const Context& ctx, Tx& tx, Camera& c) {
  auto r = tx.Exec(ctx,
                   "UPDATE cameras SET name = ?, ip_address = ?, onvif_address = ?, "
                   "manufacturer = ?, model = ?, firmware_version = ?, serial_number = ?, "
                   "hardware_id = ?, mac_address = ?, assigned_node_id = ?, enabled = ?, "
                   "updated_at = ? WHERE id = ?",
                   {c.Name, c.IPAddress, c.ONVIFAddress, c.Manufacturer, c.Model,
                    c.FirmwareVersion, c.SerialNumber, c.HardwareID, c.MACAddress,
                    uuidOrNil(c.AssignedNodeID), c.Enabled ? 1 : 0, formatTime(c.UpdatedAt),
                    c.ID.String()});
  if (!r) return Fail(r.error());
  return replaceStreams(ctx, tx, c);
}

Result<std::vector<CameraStream>> listStreams(const Context& ctx, Querier& q,
                                              const models::UUID& cameraID) {
  return queryListNonNil(
      ctx, q, scanStream,
      fmt::format("SELECT {} FROM camera_streams WHERE camera_id = ? ORDER BY id", kStreamColumns),
      {cameraID.String()});
}

}  // namespace

// Reads the camera row first, then its streams, then its groups. As in GetCameraGroup, query
// errors arrive in st and parse errors in cam, so both are checked before the value is moved out.
Result<Camera> store::GetCamera(const Context& ctx, const models::UUID& id) {
  std::optional<Result<Camera>> cam;
  Status st = pool_->QueryRow(ctx,
                              fmt::format("SELECT {} FROM cameras WHERE id = ?", kCameraColumns),
                              {id.String()}, [&](const Row& r) {
                                cam = scanCamera(r);
                                return Ok();
                              });
  if (!st) return Fail(st.error());  // the plain "no rows" error, as callers expect
  if (!*cam) return Fail(cam->error());
  Camera c = std::move(**cam);
  auto streams = listStreams(ctx, *pool_, id);
  if (!streams) return Fail(Wrap("list streams", streams.error()));
  c.Streams = std::move(*streams);
  auto groups = GetCameraGroupsForCamera(ctx, id);
  if (!groups) return Fail(Wrap("list camera groups", groups.error()));
  c.CameraGroups = std::move(*groups);
  return c;
}

// Runs three queries however many cameras there are, then joins them in memory by camera ID.
Result<MaybeList<Camera>> store::ListCameras(const Context& ctx) {
  auto cams = queryList(ctx, *pool_, scanCamera,
                        fmt::format("SELECT {} FROM cameras ORDER BY name", kCameraColumns));
  if (!cams) return Fail(cams.error());
  // An absent list is passed on as it is, which also skips the stream and group queries.
  if (!*cams) return cams;

  std::map<models::UUID, std::vector<CameraStream>> streams;
  auto all = queryList(ctx, *pool_, scanStream,
                       fmt::format("SELECT {} FROM camera_streams ORDER BY id", kStreamColumns));
  if (!all) return Fail(Wrap("list all streams", all.error()));
  if (*all) {
    // The key is still intact when the map is indexed: std::move is only a cast, and the stream is
    // moved inside push_back. Rows come sorted by ID, so each camera's vector keeps that order.
    for (CameraStream& s : **all) streams[s.CameraID].push_back(std::move(s));
  }
  auto groups = ListAllCameraGroupMemberships(ctx);
  if (!groups) return Fail(Wrap("list all camera groups", groups.error()));

  for (Camera& c : **cams) {
    auto s = streams.find(c.ID);
    // The vector can be moved out because each camera ID occurs once in the list.
    c.Streams = s == streams.end() ? std::vector<CameraStream>{} : std::move(s->second);
    auto g = groups->find(c.ID);
    c.CameraGroups =
        g == groups->end() ? std::vector<models::CameraGroupRef>{} : std::move(g->second);
  }
  return cams;
}

// The camera is passed by mutable reference because its streams receive their camera ID and new
// stream IDs during the write.
Status store::CreateCamera(const Context& ctx, Camera& c) {
  return withTx(ctx, [&](Tx& tx) { return createCameraTx(ctx, tx, c); });
}

// The camera write and the event append share one transaction. A failed camera write returns
// before the append, so no event is recorded for a change that did not happen.
Status store::CreateCameraWithEvent(const Context& ctx, Camera& c, models::ClusterEvent& ev) {
  return withEventTx(ctx, ev, [&](Tx& tx) -> Status {
    if (Status st = createCameraTx(ctx, tx, c); !st) return st;
    return appendEventTx(ctx, tx, ev);
  });
}

Status store::UpdateCamera(const Context& ctx, Camera& c) {
  return withTx(ctx, [&](Tx& tx) { return updateCameraTx(ctx, tx, c); });
}

// Same order as in CreateCameraWithEvent: the camera first, the event only if that succeeded.
Status store::UpdateCameraWithEvent(const Context& ctx, Camera& c, models::ClusterEvent& ev) {
  return withEventTx(ctx, ev, [&](Tx& tx) -> Status {
    if (Status st = updateCameraTx(ctx, tx, c); !st) return st;
    return appendEventTx(ctx, tx, ev);
  });
}

// Inserts the camera or overwrites the stored one if the WHERE clause accepts the incoming
// updated_at. On conflict, created_at and the time sync columns keep their stored values because
// the SET list leaves them out.
Status store::UpsertCamera(const Context& ctx, Camera& c) {
  return withTx(ctx, [&](Tx& tx) -> Status {
    auto r = tx.Exec(ctx,
                     std::string(kInsertCamera) +
                         " ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
                         "ip_address = excluded.ip_address, onvif_address = excluded.onvif_address, "
                         "manufacturer = excluded.manufacturer, model = excluded.model, "
                         "firmware_version = excluded.firmware_version, "
                         "serial_number = excluded.serial_number, "
                         "hardware_id = excluded.hardware_id, mac_address = excluded.mac_address, "
                         "assigned_node_id = excluded.assigned_node_id, "
                         "enabled = excluded.enabled, updated_at = excluded.updated_at "
                         "WHERE nvr_not_older(excluded.updated_at, cameras.updated_at)",
                     cameraRowArgs(c));
    if (!r) return Fail(r.error());
    // Must come before replaceStreams: otherwise an outdated copy would leave the camera row alone
    // yet swap its streams for old ones.
    if (r->rowsAffected == 0) return Ok();  // the stored camera is newer
    return replaceStreams(ctx, tx, c);
  });
}

// An unknown ID matches no row and still returns Ok.
Status store::DeleteCamera(const Context& ctx, const models::UUID& id) {
  auto r = pool_->Exec(ctx, "DELETE FROM cameras WHERE id = ?", {id.String()});
  if (!r) return Fail(r.error());
  return Ok();
}

// Deletes and appends the event in one transaction; an error from the delete returns before the
// event is written.
Status store::DeleteCameraWithEvent(const Context& ctx, const models::UUID& id,
                                    models::ClusterEvent& ev) {
  return withEventTx(ctx, ev, [&](Tx& tx) -> Status {
    if (auto r = tx.Exec(ctx, "DELETE FROM cameras WHERE id = ?", {id.String()}); !r)
      return Fail(r.error());
    return appendEventTx(ctx, tx, ev);
  });
}

// Only the assignment: moving updated_at here would make peers' later edits of
// the camera lose the last-writer-wins test against a mere rebalance.
Status store::UpdateCameraAssignment(const Context& ctx, const models::UUID& cameraID,
                                     const models::UUID& nodeID, Time) {
  auto r = pool_->Exec(ctx, "UPDATE cameras SET assigned_node_id = ? WHERE id = ?",
                       {uuidOrNil(nodeID), cameraID.String()});
  if (!r) return Fail(r.error());
  return Ok();
}

// Leaves updated_at alone, as UpdateCameraAssignment does, so a recorded time sync does not count
// as an edit when UpsertCamera compares timestamps.
Status store::UpdateTimeSyncStatus(const Context& ctx, const models::UUID& cameraID,
                                   Time syncedAt, int64_t driftMs) {
  auto r = pool_->Exec(ctx, "UPDATE cameras SET last_time_sync = ?, time_drift_ms = ? WHERE id = ?",
                       {formatTime(syncedAt), driftMs, cameraID.String()});
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace nvr::storage
