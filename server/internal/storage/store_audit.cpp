// The audit log, the camera event log and the host metrics history.
//
// Time conditions on the audit and camera-event tables are exact on instants:
// a text bound widened by a second lets the index serve, and nvr_ts() decides.

#include "server/internal/storage/store_codec.h"

namespace nvr::storage {

namespace {

using models::AuditEntry;
using models::CameraEvent;
using models::UUID;

// scanAuditEntry reads these columns by position, so a column added, dropped or moved here needs
// the same change to its indexes.
constexpr std::string_view kAuditColumns =
    "id, timestamp, actor_type, actor_id, actor_login, action, resource_type, resource_id, "
    "details, ip_address, user_agent, node_origin, request_id";
// The order is that of the indexes in scanCameraEvent, which ListCameraEvents, LatestCameraEvents
// and LastCameraEvent all read with.
constexpr std::string_view kCameraEventColumns =
    "id, camera_id, event_type, message, node_id, created_at";
constexpr int kDefaultAuditLimit = 50;
constexpr int kDefaultEventLimit = 100;
constexpr int kMaxEventLimit = 500;
// Rows deleted per statement by the age clean-ups, so that a large backlog
// never holds the write lock for long.
constexpr int kDeleteBatch = 1000;

// A limit out of range falls back to the default instead of being clamped: 500 stays 500, but 501,
// 0 and -1 all give 100.
int eventLimit(int limit) {
  return limit >= 1 && limit <= kMaxEventLimit ? limit : kDefaultEventLimit;
}

// A timestamp that does not parse fails the row, and queryList ends at the first failed row, so
// one such entry fails the whole listing. The text is kept in a local so that the error can quote
// it.
Result<AuditEntry> scanAuditEntry(const Row& r) {
  AuditEntry e;
  e.ID = r.Int64(0);
  std::string ts = r.Text(1);
  Result<Time> t = parseTime(ts);
  if (!t) return Fail(Wrap(fmt::format("parse audit timestamp {}", Quote(ts)), t.error()));
  e.Timestamp = *t;
  e.ActorType = r.Text(2);
  e.ActorID = r.Text(3);
  e.ActorLogin = r.Text(4);
  e.Action = r.Text(5);
  e.ResourceType = r.Text(6);
  e.ResourceID = r.Text(7);
  e.Details = r.Text(8);
  e.IPAddress = r.Text(9);
  e.UserAgent = r.Text(10);
  e.NodeOrigin = r.Text(11);
  e.RequestID = r.Text(12);
  return e;
}

// A NULL camera_id or node_id reads as the nil UUID through parseUUID; other text that is no UUID
// fails the row, and with it the list.
Result<CameraEvent> scanCameraEvent(const Row& r) {
  CameraEvent e;
  e.ID = r.Int64(0);
  Result<UUID> cam = parseUUID(r, 1);
  if (!cam) return Fail(Wrap("parse camera_id", cam.error()));
  e.CameraID = *cam;
  e.EventType = r.Text(2);
  e.Message = r.Text(3);
  Result<UUID> node = parseUUID(r, 4);
  if (!node) return Fail(Wrap("parse node_id", node.error()));
  e.NodeID = *node;
  Result<Time> created = parseTime(r.Text(5));
  if (!created) return Fail(Wrap("parse created_at", created.error()));
  e.CreatedAt = *created;
  return e;
}

// Deletes the rows of `table` whose time `column` lies before the cutoff, a
// batch per statement; gives the number deleted.
Result<int64_t> deleteBefore(const Context& ctx, Querier& q, std::string_view table,
                             std::string_view column, Time cutoff) {
  // The subquery carries the LIMIT because SQLite takes LIMIT directly on DELETE only when built
  // with that option. The table and column names are spliced into the statement, so they must stay
  // fixed names, as both callers pass; the cutoff is bound.
  const std::string sql = fmt::format(
      "DELETE FROM {0} WHERE id IN (SELECT id FROM {0} WHERE {1} < ? AND nvr_ts({1}) < ? "
      "LIMIT {2})",
      table, column, kDeleteBatch);
  // The order follows the placeholders: first the widened text bound, then the exact instant. A
  // row exactly at the cutoff passes the first and fails the second, so it stays.
  const Args args{textBoundAbove(cutoff), instantArg(cutoff)};
  int64_t total = 0;
  for (;;) {
    auto r = q.Exec(ctx, sql, args);
    if (!r) return Fail(r.error());
    total += r->rowsAffected;
    // A batch that is not full means nothing older is left. 2500 old rows take statements of 1000,
    // 1000 and 500; exactly 2000 take a third that deletes none. This test and the LIMIT must
    // share the constant, or the loop would stop early or never end. If a later batch fails, the
    // caller gets the error without the count so far.
    if (r->rowsAffected < kDeleteBatch) return total;
  }
}

// The whole-second text of the metrics history. Flooring the earliest
// representable second would leave the range, so it stays as it is.
std::string metricsTime(Time t) {
  using std::chrono::seconds;
  // Adding to the minimum keeps the test itself in range, where subtracting a second from t could
  // overflow.
  if (t < Time::min() + seconds(1)) return formatTime(t);
  return formatTime(std::chrono::floor<seconds>(t));
}

}  // namespace

// ---- audit log

Status store::InsertAuditEntry(const Context& ctx, AuditEntry& e) {
  // Any ID the caller set is ignored; the database assigns it, and e.ID changes only once the
  // insert has succeeded.
  auto r = pool_->Exec(
      ctx,
      "INSERT INTO audit_log (timestamp, actor_type, actor_id, actor_login, "
      "action, resource_type, resource_id, details, ip_address, user_agent, "
      "node_origin, request_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {formatTime(e.Timestamp), e.ActorType, e.ActorID, e.ActorLogin, e.Action, e.ResourceType,
       e.ResourceID, e.Details, e.IPAddress, e.UserAgent, e.NodeOrigin, e.RequestID});
  if (!r) return Fail(Wrap("insert audit entry", r.error()));
  e.ID = r->lastInsertID;
  return Ok();
}

Result<std::vector<AuditEntry>> store::ListAuditEntries(const Context& ctx, const AuditFilter& f) {
  // The constant condition lets every filter start with AND, whichever of them comes first.
  std::string sql = fmt::format("SELECT {} FROM audit_log WHERE 1=1", kAuditColumns);
  Args args;
  // Adds one condition and its one value together, which keeps the arguments in the order of the
  // placeholders.
  auto cond = [&](std::string_view text, Arg value) {
    sql += " AND ";
    sql += text;
    args.push_back(std::move(value));
  };
  auto contains = [](std::string_view v) { return fmt::format("%{}%", v); };
  // Pages run backwards by id: the caller passes the smallest id of the previous page to get the
  // entries before it. Zero or less starts at the newest.
  if (f.BeforeID > 0) cond("id < ?", f.BeforeID);
  if (!f.Action.empty()) cond("action = ?", f.Action);
  if (!f.ActorType.empty()) cond("actor_type = ?", f.ActorType);
  if (!f.ActorLogin.empty()) cond("actor_login LIKE ?", contains(f.ActorLogin));
  if (!f.ResourceType.empty()) cond("resource_type = ?", f.ResourceType);
  if (!f.ResourceID.empty()) cond("resource_id = ?", f.ResourceID);
  // A zero time leaves this end open. With From at 10:00:05.5, an entry at 10:00:05 can pass the
  // widened text bound, and the nvr_ts() condition then drops it. Both ends are inclusive.
  if (!IsZero(f.From)) {
    cond("timestamp >= ?", textBoundBelow(f.From));
    cond("nvr_ts(timestamp) >= ?", instantArg(f.From));
  }
  if (!IsZero(f.To)) {
    cond("timestamp <= ?", textBoundAbove(f.To));
    cond("nvr_ts(timestamp) <= ?", instantArg(f.To));
  }
  if (!f.Search.empty()) {
    // The parentheses matter: AND binds tighter than OR, so without them an entry matching only on
    // details would get past all the other filters. Three placeholders need the same value three
    // times, which is why cond is not used.
    sql += " AND (actor_login LIKE ? OR action LIKE ? OR details LIKE ?)";
    std::string v = contains(f.Search);
    args.insert(args.end(), {v, v, v});
  }
  sql += " ORDER BY id DESC LIMIT ?";
  // Zero or a negative limit means the default; unlike eventLimit, there is no upper bound here.
  args.emplace_back(f.Limit > 0 ? f.Limit : kDefaultAuditLimit);
  auto list = queryListNonNil(ctx, *pool_, scanAuditEntry, sql, args);
  if (!list) return Fail(Wrap("query audit log", list.error()));
  return list;
}

Result<int64_t> store::DeleteOldAuditEntries(const Context& ctx, Time cutoff) {
  return deleteBefore(ctx, *pool_, "audit_log", "timestamp", cutoff);
}

// ---- camera events

Status store::InsertCameraEvent(const Context& ctx, CameraEvent& e) {
  auto r = pool_->Exec(
      ctx,
      "INSERT INTO camera_events (camera_id, event_type, message, node_id, "
      "created_at) VALUES (?, ?, ?, ?, ?)",
      {e.CameraID.String(), e.EventType, e.Message, e.NodeID.String(), formatTime(e.CreatedAt)});
  if (!r) return Fail(Wrap("insert camera event", r.error()));
  e.ID = r->lastInsertID;
  return Ok();
}

Result<std::vector<CameraEvent>> store::ListCameraEvents(const Context& ctx, const UUID& cameraID,
                                                         int64_t beforeID,
                                                         std::string_view eventType, int limit) {
  std::string sql =
      fmt::format("SELECT {} FROM camera_events WHERE camera_id = ?", kCameraEventColumns);
  Args args{cameraID.String()};
  // Works as the page cursor, as in ListAuditEntries; zero or less starts at the newest event.
  if (beforeID > 0) {
    sql += " AND id < ?";
    args.emplace_back(beforeID);
  }
  if (!eventType.empty()) {
    sql += " AND event_type = ?";
    args.emplace_back(eventType);
  }
  sql += " ORDER BY id DESC LIMIT ?";
  args.emplace_back(eventLimit(limit));
  auto list = queryListNonNil(ctx, *pool_, scanCameraEvent, sql, args);
  if (!list) return Fail(Wrap("query camera events", list.error()));
  return list;
}

// Runs over all cameras together, so one busy camera can fill the whole result.
Result<std::vector<CameraEvent>> store::LatestCameraEvents(const Context& ctx, int limit) {
  return queryListNonNil(
      ctx, *pool_, scanCameraEvent,
      fmt::format("SELECT {} FROM camera_events ORDER BY id DESC LIMIT ?", kCameraEventColumns),
      {eventLimit(limit)});
}

Result<std::optional<CameraEvent>> store::LastCameraEvent(const Context& ctx,
                                                          const UUID& cameraID) {
  // Last means the highest id, not the latest created_at: an event inserted later with an earlier
  // time is still the one returned.
  return queryOne(ctx, *pool_, scanCameraEvent,
                  fmt::format("SELECT {} FROM camera_events WHERE camera_id = ? "
                              "ORDER BY id DESC LIMIT 1",
                              kCameraEventColumns),
                  {cameraID.String()});
}

Result<int64_t> store::DeleteOldCameraEvents(const Context& ctx, Time cutoff) {
  return deleteBefore(ctx, *pool_, "camera_events", "created_at", cutoff);
}

// ---- metrics history

Status store::SaveMetrics(const Context& ctx, Time at, std::string_view data) {
  // The time loses its fraction on the way in: a sample at 12:00:05.9 is stored as 12:00:05.
  auto r = pool_->Exec(ctx, "INSERT INTO metrics_history (timestamp, data) VALUES (?, ?)",
                       {metricsTime(at), data});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::vector<MetricsRecord>> store::QueryMetrics(const Context& ctx, Time from, Time to) {
  // Every timestamp written here has the same width, so text order is time order.
  std::vector<MetricsRecord> out;
  // Both bounds are floored like the stored times and are inclusive: from 12:00:05.9 to 12:00:07.2
  // covers the samples stored for seconds 05, 06 and 07.
  Status s = pool_->Query(ctx,
                          "SELECT timestamp, data FROM metrics_history "
                          "WHERE timestamp >= ? AND timestamp <= ? ORDER BY timestamp",
                          {metricsTime(from), metricsTime(to)}, [&](const Row& r) {
                            Result<Time> t = parseTime(r.Text(0));
                            // A row whose time does not parse is skipped and the read goes on,
                            // whereas the audit and camera event readers fail the whole list.
                            if (t) out.push_back({*t, models::RawJSON{r.Text(1)}});
                            return Ok();
                          });
  if (!s) return Fail(s.error());
  return out;
}

// The cutoff is floored too, so with 12:00:05.9 the samples stored as 12:00:05 stay. All older
// rows go in a single statement, without the batches of deleteBefore.
Status store::CleanupMetrics(const Context& ctx, Time cutoff) {
  auto r =
      pool_->Exec(ctx, "DELETE FROM metrics_history WHERE timestamp < ?", {metricsTime(cutoff)});
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace nvr::storage
