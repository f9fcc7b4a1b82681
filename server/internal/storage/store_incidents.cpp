// Incidents, detection scenarios, vision events and vision zone settings.

#include <algorithm>

#include "server/internal/storage/store_codec.h"

namespace nvr::storage {

namespace {

using models::DetectionScenario;
using models::Incident;
using models::UUID;
using models::VisionEvent;
using models::VisionZoneConfig;

// The positions are shared: scanIncident reads these columns by index 0 to 23, incidentArgs binds
// them in the same order, and kIncidentPlaceholders has one mark for each. A new column has to go
// into all of them, and into the SET lists of UpdateIncident and UpsertIncident if it may change.
constexpr std::string_view kIncidentColumns =
    "id, source, type, severity, level, title, description, camera_id, camera_ids, zone, status, "
    "acked_by, acked_at, resolved_by, resolved_at, resolution, event_time, media, dedup_key, "
    "ref_type, ref_id, origin_node, created_at, updated_at";
// Ten columns, read by index in scanScenario and bound in this order by SetDetectionScenario.
constexpr std::string_view kScenarioColumns =
    "id, name, primitive_key, mode, severity, schedule, camera_ids, enabled, created_at, "
    "updated_at";
// The columns as listed: the texts cut to kVisionEventTextChars, a longer
// verdict or camera list replaced, so that no stored size is read whole.
const std::string kVisionEventListColumns = fmt::format(
    "id, substr(job_id, 1, {0}), "
    "CASE WHEN length(camera_ids) > {0} THEN '[]' ELSE camera_ids END, anchor_camera_id, "
    "severity, danger, substr(category, 1, {0}), substr(reason, 1, {0}), "
    "CASE WHEN length(verdict) > {0} THEN 'null' ELSE verdict END, node_id, created_at",
    kVisionEventTextChars);
// Nine columns, read by index in scanZoneConfig and bound in this order by SetVisionZoneConfig.
constexpr std::string_view kZoneConfigColumns =
    "group_id, enabled, instruction, fps, frames, max_edge, interval_sec, severity_threshold, "
    "updated_at";
constexpr int kDefaultLimit = 100;
constexpr int kMaxLimit = 500;

// A limit out of range falls back to the default and not to the nearest bound: 500 stays 500, but
// 501, 0 and -1 all become 100.
int clampLimit(int limit) { return limit >= 1 && limit <= kMaxLimit ? limit : kDefaultLimit; }

// Ends a query early without an error.
const Error errEnough = Error::Fixed("enough rows");

// ---- incident columns

// The empty text stands for an absent id or time.
std::string optionalID(const std::optional<UUID>& id) {
  // A nil id is stored like an absent one, so it reads back as absent.
  return id && !id->IsNil() ? id->String() : std::string();
}
std::string optionalTime(const std::optional<Time>& t) {
  return t ? formatTime(*t) : std::string();
}

// Only the empty text counts as absent. Other text that is not an id fails, with `step` in front
// of the message to tell which column it was.
Result<std::optional<UUID>> readOptionalID(const Row& r, int col, std::string_view step) {
  std::string text = r.Text(col);
  if (text.empty()) return std::optional<UUID>();
  Result<UUID> id = parseUUID(r, col);
  if (!id) return Fail(Wrap(step, id.error()));
  return std::optional<UUID>(*id);
}

Result<std::optional<Time>> readOptionalTime(const Row& r, int col, std::string_view step) {
  std::string text = r.Text(col);
  if (text.empty()) return std::optional<Time>();
  Result<Time> t = parseTime(text);
  if (!t) return Fail(Wrap(step, t.error()));
  return std::optional<Time>(*t);
}

// For times that must be there: unlike readOptionalTime, it gives the empty text no special
// treatment and hands it to the parser.
Result<Time> readTime(const Row& r, int col, std::string_view step) {
  Result<Time> t = parseTime(r.Text(col));
  if (!t) return Fail(Wrap(step, t.error()));
  return t;
}

// A JSON list column that reads as empty when it does not decode.
template <class T>
T lenientJSON(const Row& r, int col) {
  // For an optional T the fallback is the absent value, not an empty list, and a stored JSON null
  // gives the same.
  std::string text = r.Text(col);
  if (text.empty()) return T{};
  auto v = unmarshalJSON<T>(text);
  return v ? std::move(*v) : T{};
}

// What an incident adds to a listing: its texts; the fixed-size fields are
// far smaller.
size_t incidentBytes(const Incident& i) {
  // Ids count 36 bytes each, the length of their text form. ListIncidents adds these sums up to
  // decide when a listing is long enough.
  return i.Type.size() + i.Title.size() + i.Description.size() + i.Zone.size() +
         i.Resolution.size() + i.Media.text.size() + i.RefType.size() + i.RefID.size() +
         i.CameraIDs.size() * 36;
}

// Ids and times are strict: one that does not parse fails the row, and with it the listing that
// reads it. The camera list and the origin node are lenient and fall back to empty and nil, so
// damage there does not hide the incident.
Result<Incident> scanIncident(const Row& r) {
  Incident i;
  Result<UUID> id = parseUUID(r, 0);
  if (!id) return Fail(Wrap("parse incident id", id.error()));
  i.ID = *id;
  i.Source = r.Text(1);
  i.Type = r.Text(2);
  i.Severity = int(r.Int64(3));
  i.Level = r.Text(4);
  i.Title = r.Text(5);
  i.Description = r.Text(6);
  auto cam = readOptionalID(r, 7, "parse camera_id");
  if (!cam) return Fail(cam.error());
  i.CameraID = *cam;
  i.CameraIDs = lenientJSON<std::vector<UUID>>(r, 8);
  i.Zone = r.Text(9);
  i.Status = r.Text(10);
  auto ackedBy = readOptionalID(r, 11, "parse acked_by");
  if (!ackedBy) return Fail(ackedBy.error());
  i.AckedBy = *ackedBy;
  auto ackedAt = readOptionalTime(r, 12, "parse acked_at");
  if (!ackedAt) return Fail(ackedAt.error());
  i.AckedAt = *ackedAt;
  auto resolvedBy = readOptionalID(r, 13, "parse resolved_by");
  if (!resolvedBy) return Fail(resolvedBy.error());
  i.ResolvedBy = *resolvedBy;
  auto resolvedAt = readOptionalTime(r, 14, "parse resolved_at");
  if (!resolvedAt) return Fail(resolvedAt.error());
  i.ResolvedAt = *resolvedAt;
  i.Resolution = r.Text(15);
  auto eventTime = readTime(r, 16, "parse event_time");
  if (!eventTime) return Fail(eventTime.error());
  i.EventTime = *eventTime;
  // Kept as raw text and not parsed here, so a read does not fail on its content.
  i.Media = models::RawJSON{r.Text(17)};
  i.DedupKey = r.Text(18);
  i.RefType = r.Text(19);
  i.RefID = r.Text(20);
  if (std::string origin = r.Text(21); !origin.empty()) {
    // An unreadable origin reads as the nil node.
    i.OriginNode = models::UUID::Parse(origin).value_or(UUID());
  }
  auto created = readTime(r, 22, "parse created_at");
  if (!created) return Fail(created.error());
  i.CreatedAt = *created;
  auto updated = readTime(r, 23, "parse updated_at");
  if (!updated) return Fail(updated.error());
  i.UpdatedAt = *updated;
  return i;
}

// An empty value is written as an empty JSON object, which keeps the column valid JSON. Vision
// verdicts are stored through this as well.
std::string mediaText(const models::RawJSON& media) { return media.empty() ? "{}" : media.text; }

// At least what the incident's stored_bytes counts (migration 048): the
// camera ids as their JSON list at most takes.
int64_t textBytes(const Incident& i) {
  // Two ids make a list of 79 characters: two brackets, two quoted ids of 38 and one comma. The
  // sum here gives 2 + 2 * 39 = 80, which is never below the real length, and an empty list gives
  // exactly the 2 of its brackets.
  constexpr size_t kListedID = 36 + 3;  // quoted, with its comma
  return int64_t(i.Type.size() + i.Title.size() + i.Description.size() + 2 +
                 kListedID * i.CameraIDs.size() + i.Zone.size() + i.Resolution.size() +
                 mediaText(i.Media).size() + i.RefType.size() + i.RefID.size());
}

// The 24 columns in the order of kIncidentColumns.
Result<Args> incidentArgs(const Incident& i) {
  auto cameraIDs = marshalJSON(i.CameraIDs);
  if (!cameraIDs) return Fail(Wrap("marshal camera_ids", cameraIDs.error()));
  // Absent ids and times go in as empty text, the form readOptionalID and readOptionalTime expect.
  // The origin node is written as id text even when it is nil.
  return Args{i.ID.String(),
              i.Source,
              i.Type,
              i.Severity,
              i.Level,
              i.Title,
              i.Description,
              optionalID(i.CameraID),
              *cameraIDs,
              i.Zone,
              i.Status,
              optionalID(i.AckedBy),
              optionalTime(i.AckedAt),
              optionalID(i.ResolvedBy),
              optionalTime(i.ResolvedAt),
              i.Resolution,
              formatTime(i.EventTime),
              mediaText(i.Media),
              i.DedupKey,
              i.RefType,
              i.RefID,
              i.OriginNode.String(),
              formatTime(i.CreatedAt),
              formatTime(i.UpdatedAt)};
}

// One mark for each of the 24 columns. With a different count SQLite refuses the statement.
constexpr std::string_view kIncidentPlaceholders =
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?";

// Runs a listing; a failed query is wrapped with `step`, a row that does not
// read ends it with the reader's own error.
template <class Reader>
Result<std::vector<ReadType<Reader>>> listRows(const Context& ctx, Querier& q, Reader&& read,
                                               std::string_view step, std::string_view sql,
                                               const Args& args = {}) {
  std::vector<ReadType<Reader>> out;
  // Holds the reader's error apart from the query's status. The status also fails when a row does
  // not read, and the two could not be told apart afterwards.
  std::optional<Error> readErr;
  Status s = q.Query(ctx, sql, args, [&](const Row& r) -> Status {
    auto v = read(r);
    if (!v) {
      readErr = v.error();
      // The failure stops the query, so one unreadable row costs the whole list and not just
      // itself.
      return Fail(v.error());
    }
    out.push_back(std::move(*v));
    return Ok();
  });
  if (readErr) return Fail(*readErr);
  if (!s) return Fail(Wrap(step, s.error()));
  return out;
}

// ---- detection scenarios

Result<DetectionScenario> scanScenario(const Row& r) {
  // The id and both times are strict, while the two JSON columns fall back to absent.
  DetectionScenario d;
  Result<UUID> id = parseUUID(r, 0);
  if (!id) return Fail(Wrap("parse id", id.error()));
  d.ID = *id;
  d.Name = r.Text(1);
  d.PrimitiveKey = r.Text(2);
  d.Mode = r.Text(3);
  d.Severity = int(r.Int64(4));
  // An unreadable grid reads as none: always active.
  d.Schedule = lenientJSON<std::optional<std::vector<std::vector<bool>>>>(r, 5);
  d.CameraIDs = lenientJSON<std::optional<std::vector<UUID>>>(r, 6);
  d.Enabled = r.Int64(7) != 0;
  auto created = readTime(r, 8, "parse created_at");
  if (!created) return Fail(created.error());
  d.CreatedAt = *created;
  auto updated = readTime(r, 9, "parse updated_at");
  if (!updated) return Fail(updated.error());
  d.UpdatedAt = *updated;
  return d;
}

// ---- vision events and zone settings

Result<VisionEvent> scanVisionEvent(const Row& r) {
  // Expects the columns of kVisionEventListColumns, so texts may arrive cut, and an overlong
  // camera list or verdict arrives as its replacement. Only created_at is checked strictly;
  // unreadable node and anchor ids become nil.
  VisionEvent e;
  e.ID = r.Int64(0);
  e.JobID = r.Text(1);
  e.CameraIDs = lenientJSON<std::optional<std::vector<UUID>>>(r, 2);
  e.AnchorCameraID = models::UUID::Parse(r.Text(3)).value_or(UUID());
  e.Severity = int(r.Int64(4));
  e.Danger = r.Int64(5) != 0;
  e.Category = r.Text(6);
  e.Reason = r.Text(7);
  e.Verdict = models::RawJSON{r.Text(8)};
  e.NodeID = models::UUID::Parse(r.Text(9)).value_or(UUID());
  auto created = readTime(r, 10, "parse created_at");
  if (!created) return Fail(created.error());
  e.CreatedAt = *created;
  return e;
}

// The group id and the update time must parse. The numbers are taken as stored, without a range
// check.
Result<VisionZoneConfig> scanZoneConfig(const Row& r) {
  VisionZoneConfig c;
  Result<UUID> group = parseUUID(r, 0);
  if (!group) return Fail(Wrap("parse group_id", group.error()));
  c.GroupID = *group;
  c.Enabled = r.Int64(1) != 0;
  c.Instruction = r.Text(2);
  c.FPS = int(r.Int64(3));
  c.Frames = int(r.Int64(4));
  c.MaxEdge = int(r.Int64(5));
  c.IntervalSec = int(r.Int64(6));
  c.SeverityThreshold = int(r.Int64(7));
  auto updated = readTime(r, 8, "parse updated_at");
  if (!updated) return Fail(updated.error());
  c.UpdatedAt = *updated;
  return c;
}

}  // namespace

// ---- incidents

Status store::InsertIncident(const Context& ctx, const Incident& i) {
  // A plain insert: an id already stored is an error here, where UpsertIncident would update the
  // row.
  auto args = incidentArgs(i);
  if (!args) return Fail(args.error());
  auto r = pool_->Exec(ctx,
                       fmt::format("INSERT INTO incidents ({}) VALUES ({})", kIncidentColumns,
                                   kIncidentPlaceholders),
                       *args);
  if (!r) return Fail(Wrap("insert incident", r.error()));
  // Reached only after the write succeeded. Pruning is a statement of its own, so it cannot undo
  // the insert's result.
  incidentStored(ctx, i);
  return Ok();
}

// Source, camera_id, zone, event time, dedup key, reference, origin node and creation time keep
// what the insert gave them, even if `i` holds other values. No update times are compared, so the
// last call wins, unlike in UpsertIncident.
Status store::UpdateIncident(const Context& ctx, const Incident& i) {
  // Type and camera ids change too: the incident engine rewrites both when a
  // verdict changes category or a mass outage gains or loses cameras.
  auto cameraIDs = marshalJSON(i.CameraIDs);
  if (!cameraIDs) return Fail(Wrap("marshal camera_ids", cameraIDs.error()));
  auto r = pool_->Exec(
      ctx,
      "UPDATE incidents SET type = ?, severity = ?, level = ?, title = ?, description = ?, "
      "camera_ids = ?, status = ?, acked_by = ?, acked_at = ?, resolved_by = ?, resolved_at = ?, "
      "resolution = ?, media = ?, updated_at = ? WHERE id = ?",
      {i.Type, i.Severity, i.Level, i.Title, i.Description, *cameraIDs, i.Status,
       optionalID(i.AckedBy), optionalTime(i.AckedAt), optionalID(i.ResolvedBy),
       optionalTime(i.ResolvedAt), i.Resolution, mediaText(i.Media), formatTime(i.UpdatedAt),
       i.ID.String()});
  if (!r) return Fail(Wrap("update incident", r.error()));
  // SQLite counts matched rows even when their values do not change, so zero means the id is
  // unknown and not that the update was idle.
  if (r->rowsAffected == 0) return Fail(ErrNoRows);
  incidentStored(ctx, i);
  return Ok();
}

// The WHERE clause on the conflict branch lets an update through only if nvr_not_older accepts the
// two update times. A refused copy leaves the row as it is and still returns Ok, so callers cannot
// tell it from an applied one. Event time, origin node and creation time are not in the SET list
// and keep their first values.
Status store::UpsertIncident(const Context& ctx, const Incident& i) {
  auto args = incidentArgs(i);
  if (!args) return Fail(args.error());
  auto r = pool_->Exec(
      ctx,
      fmt::format(
          "INSERT INTO incidents ({}) VALUES ({}) ON CONFLICT(id) DO UPDATE SET "
          "source = excluded.source, type = excluded.type, severity = excluded.severity, "
          "level = excluded.level, title = excluded.title, description = excluded.description, "
          "camera_id = excluded.camera_id, camera_ids = excluded.camera_ids, "
          "zone = excluded.zone, status = excluded.status, acked_by = excluded.acked_by, "
          "acked_at = excluded.acked_at, resolved_by = excluded.resolved_by, "
          "resolved_at = excluded.resolved_at, resolution = excluded.resolution, "
          "media = excluded.media, dedup_key = excluded.dedup_key, "
          "ref_type = excluded.ref_type, ref_id = excluded.ref_id, "
          "updated_at = excluded.updated_at "
          "WHERE nvr_not_older(excluded.updated_at, incidents.updated_at)",
          kIncidentColumns, kIncidentPlaceholders),
      *args);
  if (!r) return Fail(Wrap("upsert incident", r.error()));
  // Called whether or not the conflict clause let the row change.
  incidentStored(ctx, i);
  return Ok();
}

// The size comes from the incident in hand, so no stored row has to be read back. Incidents may
// stand above their bounds until the next check is due.
void store::incidentStored(const Context& ctx, const Incident& i) {
  if (!incidentCheck_.Due(textBytes(i))) return;
  // Its failure is not the write's: the next check prunes what this one left.
  (void)PruneIncidents(ctx, bounds_.incidents, bounds_.incidentBytes);
}

// The status test yields 0 for open and acked incidents and 1 for closed ones, so the first kind
// ranks ahead. With maxCount 3, two open and four closed incidents, the open ones take ranks 1 and
// 2, the newest closed one takes 3, and the other three are deleted. Totals never fall along the
// ranking, so an open incident goes only when the open ones alone pass a bound, and then all
// closed ones go as well.
Result<int64_t> store::PruneIncidents(const Context& ctx, int64_t maxCount, int64_t maxBytes) {
  // Ranked open before closed, newest first: what lies past either bound goes.
  auto r = pool_->Exec(
      ctx,
      "DELETE FROM incidents WHERE rowid IN (SELECT rowid FROM ("
      "SELECT rowid, count(*) OVER kept AS n, sum(stored_bytes) OVER kept AS bytes "
      "FROM incidents WINDOW kept AS (ORDER BY status IN ('resolved', 'false_positive'), "
      "nvr_ts(created_at) DESC, rowid DESC ROWS UNBOUNDED PRECEDING)) "
      "WHERE n > ? OR bytes > ?)",
      {maxCount, maxBytes});
  if (!r) return Fail(Wrap("prune incidents", r.error()));
  return r->rowsAffected;
}

// An unknown id gives an empty optional and not an error, while UpdateIncident reports ErrNoRows
// for the same case.
Result<std::optional<Incident>> store::GetIncident(const Context& ctx, const UUID& id) {
  return queryOne(ctx, *pool_, scanIncident,
                  fmt::format("SELECT {} FROM incidents WHERE id = ?", kIncidentColumns),
                  {id.String()});
}

Result<std::optional<Incident>> store::FindOpenIncidentByDedup(const Context& ctx,
                                                               std::string_view dedupKey) {
  // Incidents without a key all store the empty text, so looking it up would match unrelated ones
  // with each other.
  if (dedupKey.empty()) return std::optional<Incident>();
  // Few rows match the key, so ordering them by instant costs nothing.
  return queryOne(ctx, *pool_, scanIncident,
                  fmt::format("SELECT {} FROM incidents WHERE dedup_key = ? "
                              "AND status IN ('open', 'acked') "
                              "ORDER BY nvr_ts(created_at) DESC, rowid DESC LIMIT 1",
                              kIncidentColumns),
                  {dedupKey});
}

Result<std::vector<Incident>> store::ListIncidents(const Context& ctx, const IncidentFilter& f) {
  // The constant condition lets each filter below append " AND ..." without knowing whether it is
  // the first. Arguments have to be added in the order in which their marks appear in the text.
  std::string sql = fmt::format("SELECT {} FROM incidents WHERE 1=1", kIncidentColumns);
  Args args;
  // No statuses means every status.
  if (!f.Statuses.empty()) {
    sql += " AND status IN (";
    for (size_t k = 0; k < f.Statuses.size(); ++k) {
      sql += k == 0 ? "?" : ", ?";
      args.emplace_back(f.Statuses[k]);
    }
    sql += ")";
  }
  // A camera id that is set but nil becomes the empty text, which selects the incidents stored
  // without a camera.
  if (f.CameraID) {
    sql += " AND camera_id = ?";
    args.emplace_back(optionalID(f.CameraID));
  }
  if (!f.Source.empty()) {
    sql += " AND source = ?";
    args.emplace_back(f.Source);
  }
  // The bound is strict, so an incident created at exactly this instant is left out. Both sides
  // are integers here, because nvr_ts() turns the stored text into an instant.
  if (f.Before) {
    sql += " AND nvr_ts(created_at) < ?";
    args.emplace_back(instantArg(*f.Before));
  }
  // Incidents without a camera are visible to everyone. An absent list puts no restriction on the
  // query, but one that is present and empty leaves just those incidents without a camera. The
  // group ids travel as one JSON argument that json_each unpacks, so the SQL does not grow with
  // their number.
  if (f.VisibleToGroups) {
    sql +=
        " AND (camera_id IS NULL OR camera_id = '' OR camera_id IN (SELECT camera_id FROM "
        "camera_group_members WHERE group_id IN (SELECT value FROM json_each(?))))";
    auto ids = marshalJSON(*f.VisibleToGroups);
    if (!ids) return Fail(Wrap("marshal camera group ids", ids.error()));
    args.emplace_back(*ids);
  }
  // The instant index gives the order; the row id settles equal instants.
  sql += " ORDER BY nvr_ts(created_at) DESC, rowid DESC LIMIT ?";
  // Bound last because LIMIT holds the last mark of the statement.
  args.emplace_back(clampLimit(f.Limit));
  std::vector<Incident> out;
  size_t bytes = 0;
  // Keeps a row that did not read apart from the other two ways the query can stop: a database
  // error and errEnough.
  std::optional<Error> readErr;
  Status s = pool_->Query(ctx, sql, args, [&](const Row& r) -> Status {
    // Tested before the row is read, so the listing can pass the bound by one incident and a
    // single large one is still returned. With a bound of 100 and three incidents of 60, two are
    // returned, 120 bytes in all, and the third ends the query.
    if (bytes >= kIncidentListBytes) return Fail(errEnough);
    auto i = scanIncident(r);
    if (!i) {
      readErr = i.error();
      return Fail(i.error());
    }
    bytes += incidentBytes(*i);
    out.push_back(std::move(*i));
    return Ok();
  });
  if (readErr) return Fail(*readErr);
  // errEnough only marks a full listing, so what was gathered so far is returned as a success.
  // Callers are not told that it was cut short.
  if (!s && !Is(s.error(), errEnough)) return Fail(Wrap("query incidents", s.error()));
  return out;
}

// ---- detection scenarios

Result<std::vector<DetectionScenario>> store::ListDetectionScenarios(const Context& ctx) {
  auto list = listRows(
      ctx, *pool_, scanScenario, "query detection scenarios",
      fmt::format("SELECT {} FROM detection_scenarios ORDER BY created_at", kScenarioColumns));
  // The sort below dereferences the list, which must not happen when it holds an error.
  if (!list) return list;
  // The query orders by text, which can differ from the order in time: "00:00:00.5Z" sorts before
  // "00:00:00Z" because '.' comes before 'Z'. Sorting again by instant corrects that, and the
  // stable sort keeps the query's order for equal instants.
  std::stable_sort(list->begin(), list->end(),
                   [](const DetectionScenario& a, const DetectionScenario& b) {
                     return a.CreatedAt < b.CreatedAt;
                   });
  return list;
}

Result<std::optional<DetectionScenario>> store::GetDetectionScenario(const Context& ctx,
                                                                     const UUID& id) {
  return queryOne(ctx, *pool_, scanScenario,
                  fmt::format("SELECT {} FROM detection_scenarios WHERE id = ?", kScenarioColumns),
                  {id.String()});
}

// created_at is missing from the SET list, so a scenario keeps the creation time of its first
// save. Update times are not compared: the last call wins. An absent schedule or camera list is
// stored as JSON null and reads back as absent.
Status store::SetDetectionScenario(const Context& ctx, const DetectionScenario& d) {
  auto schedule = marshalJSON(d.Schedule);
  if (!schedule) return Fail(Wrap("marshal schedule", schedule.error()));
  auto cameraIDs = marshalJSON(d.CameraIDs);
  if (!cameraIDs) return Fail(Wrap("marshal camera_ids", cameraIDs.error()));
  auto r = pool_->Exec(
      ctx,
      fmt::format("INSERT INTO detection_scenarios ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                  "ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
                  "primitive_key = excluded.primitive_key, mode = excluded.mode, "
                  "severity = excluded.severity, schedule = excluded.schedule, "
                  "camera_ids = excluded.camera_ids, enabled = excluded.enabled, "
                  "updated_at = excluded.updated_at",
                  kScenarioColumns),
      {d.ID.String(), d.Name, d.PrimitiveKey, d.Mode, d.Severity, *schedule, *cameraIDs, d.Enabled,
       formatTime(d.CreatedAt), formatTime(d.UpdatedAt)});
  if (!r) return Fail(Wrap("upsert detection scenario", r.error()));
  return Ok();
}

// Deleting an id that is not stored succeeds too, since the row count is not looked at.
Status store::DeleteDetectionScenario(const Context& ctx, const UUID& id) {
  auto r = pool_->Exec(ctx, "DELETE FROM detection_scenarios WHERE id = ?", {id.String()});
  if (!r) return Fail(Wrap("delete detection scenario", r.error()));
  return Ok();
}

// ---- vision events

Status store::InsertVisionEvent(const Context& ctx, VisionEvent& e) {
  // Encoded before anything is written, so a failure here leaves both the table and `e` unchanged.
  auto cameraIDs = marshalJSON(e.CameraIDs);
  if (!cameraIDs) return Fail(Wrap("marshal camera_ids", cameraIDs.error()));
  auto r =
      pool_->Exec(ctx,
                  "INSERT INTO vision_events (job_id, camera_ids, anchor_camera_id, severity, "
                  "danger, category, reason, verdict, node_id, created_at) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  {e.JobID, *cameraIDs, e.AnchorCameraID.String(), e.Severity, e.Danger, e.Category,
                   e.Reason, mediaText(e.Verdict), e.NodeID.String(), formatTime(e.CreatedAt)});
  if (!r) return Fail(Wrap("insert vision event", r.error()));
  // The new id is written back to the caller and also sets the cut for the prune. If
  // kMaxVisionEvents were 1000, storing id 1500 would delete the ids up to 500 and keep 501 to
  // 1500. While ids are still at or below the bound, the cut is zero or negative and matches
  // nothing.
  e.ID = r->lastInsertID;
  // Its failure is not the insert's: the event is stored and keeps its id,
  // and the next insert's prune takes everything before its own cut.
  (void)pool_->Exec(ctx, "DELETE FROM vision_events WHERE id <= ?", {e.ID - kMaxVisionEvents});
  return Ok();
}

Result<std::vector<VisionEvent>> store::ListVisionEvents(const Context& ctx,
                                                         const VisionEventFilter& f) {
  // Selects the shortened columns, so a listed event may carry less text than was inserted.
  std::string sql = fmt::format("SELECT {} FROM vision_events", kVisionEventListColumns);
  std::string where;
  auto also = [&where](std::string_view cond) {
    where += where.empty() ? " WHERE " : " AND ";
    where += cond;
  };
  Args args;
  if (f.AnchorCameraID) {
    also("anchor_camera_id = ?");
    args.emplace_back(f.AnchorCameraID->String());
  }
  // No groups means no restriction here, unlike a present but empty VisibleToGroups in
  // ListIncidents. Marks and arguments grow in the same loop, after the anchor camera's, which
  // keeps them in step.
  if (!f.CameraGroupIDs.empty()) {
    std::string marks;
    for (const UUID& g : f.CameraGroupIDs) {
      marks += marks.empty() ? "?" : ", ?";
      args.emplace_back(g.String());
    }
    also(fmt::format(
        "anchor_camera_id IN (SELECT camera_id FROM camera_group_members WHERE group_id IN ({}))",
        marks));
  }
  // Ordered by id, which is the order of insertion, and not by created_at, which the caller
  // supplies.
  sql += where + " ORDER BY id DESC LIMIT ?";
  args.emplace_back(clampLimit(f.Limit));
  std::vector<VisionEvent> out;
  size_t bytes = 0;
  std::optional<Error> readErr;
  Status s = pool_->Query(ctx, sql, args, [&](const Row& r) -> Status {
    // The same soft bound as in ListIncidents: the event that crosses it is still returned, and
    // the next row ends the query.
    if (bytes >= kVisionEventListBytes) return Fail(errEnough);
    auto e = scanVisionEvent(r);
    if (!e) {
      readErr = e.error();
      return Fail(e.error());
    }
    // The camera list is counted by its column text as selected, so one that was too long counts
    // as the two characters that replaced it.
    bytes += e->JobID.size() + e->Category.size() + e->Reason.size() + e->Verdict.text.size() +
             r.Text(2).size();
    out.push_back(std::move(*e));
    return Ok();
  });
  // Looked at first, because `s` has failed as well when a row did not read and would be reported
  // as a failed query.
  if (readErr) return Fail(*readErr);
  if (!s && !Is(s.error(), errEnough)) return Fail(Wrap("query vision events", s.error()));
  return out;
}

// ---- vision zone settings

Result<std::optional<VisionZoneConfig>> store::GetVisionZoneConfig(const Context& ctx,
                                                                   const UUID& groupID) {
  // A group without settings gives an empty optional; choosing defaults is left to the caller.
  return queryOne(
      ctx, *pool_, scanZoneConfig,
      fmt::format("SELECT {} FROM vision_zone_configs WHERE group_id = ?", kZoneConfigColumns),
      {groupID.String()});
}

// The query has no ORDER BY, so callers must not rely on the order of the groups.
Result<std::vector<VisionZoneConfig>> store::ListVisionZoneConfigs(const Context& ctx) {
  return listRows(ctx, *pool_, scanZoneConfig, "query vision zone configs",
                  fmt::format("SELECT {} FROM vision_zone_configs", kZoneConfigColumns));
}

// Each group has one row, and a second save replaces all its settings at once. A caller that wants
// to change one value has to read the row first and pass the others back. Numbers are stored as
// given, without a range check.
Status store::SetVisionZoneConfig(const Context& ctx, const VisionZoneConfig& c) {
  auto r = pool_->Exec(
      ctx,
      fmt::format("INSERT INTO vision_zone_configs ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
                  "ON CONFLICT(group_id) DO UPDATE SET enabled = excluded.enabled, "
                  "instruction = excluded.instruction, fps = excluded.fps, "
                  "frames = excluded.frames, max_edge = excluded.max_edge, "
                  "interval_sec = excluded.interval_sec, "
                  "severity_threshold = excluded.severity_threshold, "
                  "updated_at = excluded.updated_at",
                  kZoneConfigColumns),
      {c.GroupID.String(), c.Enabled, c.Instruction, c.FPS, c.Frames, c.MaxEdge, c.IntervalSec,
       c.SeverityThreshold, formatTime(c.UpdatedAt)});
  if (!r) return Fail(Wrap("set vision zone config", r.error()));
  return Ok();
}

// Succeeds when the group has no settings either. Afterwards GetVisionZoneConfig returns none for
// it.
Status store::DeleteVisionZoneConfig(const Context& ctx, const UUID& groupID) {
  auto r =
      pool_->Exec(ctx, "DELETE FROM vision_zone_configs WHERE group_id = ?", {groupID.String()});
  if (!r) return Fail(Wrap("delete vision zone config", r.error()));
  return Ok();
}

}  // namespace nvr::storage
