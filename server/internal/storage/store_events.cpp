// The replicated event log: local appends with per-origin sequence numbers,
// remote appends without duplicates, reads in local order, per-peer cursors.

#include "server/internal/storage/store.h"
#include "server/pkg/models/compaction_key.h"
#include "server/pkg/models/event_bounds.h"

namespace nvr::storage {

// checkEventSize wraps this error in a message with the actual sizes, so callers can test for it
// with `Is` and still log the numbers.
const Error ErrEventTooLarge = Error::Fixed("event too large");

namespace {
// The event reads below all pair this list with scanEvent, which keeps one column order for them.
// Change both together.
constexpr std::string_view kEventColumns =
    "local_id, seq, event_type, payload, node_origin, created_at";
// The bytes models::EventBytes counts, read without the payload itself.
constexpr std::string_view kEventBytesColumn = "length(event_type) + length(payload)";

// The limit is inclusive: an event of exactly kMaxEventBytes passes. Both append paths call this
// before they write anything.
Status checkEventSize(const models::ClusterEvent& ev) {
  if (models::EventBytes(ev) <= models::kMaxEventBytes) return Ok();
  return Fail(Error::Wrapping(fmt::format("event too large: {} bytes, at most {}",
                                          models::EventBytes(ev), models::kMaxEventBytes),
                              ErrEventTooLarge));
}
}  // namespace

// Runs inside the caller's transaction, so the event commits or rolls back with the change it
// describes. Seq and LocalID are written into `ev`. Seq is set before the insert, so after a
// failure `ev` may hold a number under which nothing was stored.
Status store::appendEventTx(const Context& ctx, Tx& tx, models::ClusterEvent& ev) {
  // One more than the highest number given the origin here or held in the
  // log (a peer may hand back this node's own events after its log was
  // lost). The numbers given are kept apart from the log, whose bound may
  // take any row; the write lock taken at BEGIN IMMEDIATE keeps two appends
  // from reading the same number.
  if (Status st = checkEventSize(ev); !st) return st;
  const std::string origin = ev.NodeOrigin.String();
  int64_t next = 0;
  // With 7 as the last number given and 9 as the highest in the log, the next is 10; an origin
  // unknown to both gets 1. The inner COALESCEs are needed because SQLite's two-argument MAX is
  // NULL as soon as one side is.
  Status s = tx.QueryRow(ctx,
                         "SELECT MAX(COALESCE((SELECT last_seq FROM cluster_event_numbers "
                         "WHERE node_origin = ?1), 0), "
                         "COALESCE((SELECT MAX(seq) FROM cluster_events WHERE node_origin = ?1), "
                         "0)) + 1",
                         {origin}, [&](const Row& r) {
                           next = r.Int64(0);
                           return Ok();
                         });
  if (!s) return Fail(Wrap("next seq", s.error()));
  ev.Seq = next;
  // The payload is bound as a blob, and SQLite's length() counts bytes for a blob but characters
  // for text. The size sums over kEventBytesColumn depend on that.
  Result<ExecResult> r =
      tx.Exec(ctx,
              "INSERT INTO cluster_events "
              "(seq, event_type, payload, node_origin, created_at, compaction_key) "
              "VALUES (?, ?, ?, ?, ?, ?)",
              {ev.Seq, ev.EventType, Blob{ev.Payload}, origin, formatTime(ev.CreatedAt),
               models::CompactKey(ev)});
  if (!r) return Fail(Wrap("insert event", r.error()));
  ev.LocalID = r->lastInsertID;
  // Recorded in the same transaction as the event, so the number stays taken after the log row is
  // trimmed. Overwriting cannot lower it, since `next` is above the value already there.
  Result<ExecResult> numbered = tx.Exec(ctx,
                                        "INSERT INTO cluster_event_numbers (node_origin, last_seq) "
                                        "VALUES (?, ?) ON CONFLICT(node_origin) "
                                        "DO UPDATE SET last_seq = excluded.last_seq",
                                        {origin, ev.Seq});
  if (!numbered) return Fail(Wrap("record event number", numbered.error()));
  return Ok();
}

// The log check comes after the commit and only on success. TrimEvents writes through the pool and
// not through `tx`, so calling it from inside `fn` would set a second writer against the
// transaction still open. `ev` is read after `fn` has run.
Status store::withEventTx(const Context& ctx, const models::ClusterEvent& ev,
                          const std::function<Status(Tx&)>& fn) {
  Status st = withTx(ctx, fn);
  if (st) eventAppended(ctx, ev);
  return st;
}

Status store::AppendEvent(const Context& ctx, models::ClusterEvent& ev) {
  return withEventTx(ctx, ev, [&](Tx& tx) { return appendEventTx(ctx, tx, ev); });
}

// The event keeps the number its origin gave it, and only the local_id is assigned here. An event
// already held is no error: the result is false and the stored row stays as it is. Since
// cluster_event_numbers is not touched, appendEventTx has to look at the log as well.
Result<bool> store::AppendRemoteEvent(const Context& ctx, const models::ClusterEvent& ev) {
  if (Status st = checkEventSize(ev); !st) return Fail(st.error());
  Result<ExecResult> r =
      pool_->Exec(ctx,
                  "INSERT INTO cluster_events "
                  "(seq, event_type, payload, node_origin, created_at, compaction_key) "
                  "VALUES (?, ?, ?, ?, ?, ?) "
                  "ON CONFLICT(node_origin, seq) DO NOTHING",
                  {ev.Seq, ev.EventType, Blob{ev.Payload}, ev.NodeOrigin.String(),
                   formatTime(ev.CreatedAt), models::CompactKey(ev)});
  if (!r) return Fail(Wrap("insert remote event", r.error()));
  // Zero rows means the conflict clause dropped a duplicate, which adds nothing to the log's size.
  if (r->rowsAffected == 1) eventAppended(ctx, ev);
  return r->rowsAffected == 1;
}

// Trimming waits until the check is due, so the log may stand above its bounds between two checks.
void store::eventAppended(const Context& ctx, const models::ClusterEvent& ev) {
  if (!logCheck_.Due(int64_t(models::EventBytes(ev)))) return;
  // Its failure is not the append's: the next check trims what this one left.
  (void)TrimEvents(ctx, bounds_.logEvents, bounds_.logBytes);
}

// Running totals go from the newest row back. With maxBytes 100 and sizes 40, 50 and 30, newest
// first, the totals are 40, 90 and 120, so the third row goes and so does everything older. Newest
// means the highest local_id: a remote event that has just arrived counts as new whatever its
// created_at says.
Result<int64_t> store::TrimEvents(const Context& ctx, int64_t maxCount, int64_t maxBytes) {
  auto r = pool_->Exec(
      ctx,
      fmt::format("DELETE FROM cluster_events WHERE local_id IN (SELECT local_id FROM ("
                  "SELECT local_id, count(*) OVER kept AS n, sum({}) OVER kept AS bytes "
                  "FROM cluster_events WINDOW kept AS (ORDER BY local_id DESC "
                  "ROWS UNBOUNDED PRECEDING)) WHERE n > ? OR bytes > ?)",
                  kEventBytesColumn),
      {maxCount, maxBytes});
  if (!r) return Fail(Wrap("trim event log", r.error()));
  return r->rowsAffected;
}

// `after` is exclusive, so the last local_id a caller has seen is the value to pass next.
Result<MaybeList<models::ClusterEvent>> store::ListEventsSince(const Context& ctx, int64_t after,
                                                               int limit) {
  return queryList(ctx, *pool_, scanEvent,
                   fmt::format("SELECT {} FROM cluster_events WHERE local_id > ? "
                               "ORDER BY local_id ASC LIMIT ?",
                               kEventColumns),
                   {after, limit});
}

Result<std::vector<models::ClusterEvent>> store::ListSyncPage(const Context& ctx, int64_t after,
                                                              int limit, size_t maxBytes) {
  // The sizes first, so that no payload past the page's end is read.
  int64_t last = after;
  size_t bytes = 0;
  bool full = false;
  Status sized = pool_->Query(
      ctx,
      fmt::format("SELECT local_id, {0} FROM cluster_events WHERE local_id > ? AND {0} <= ? "
                  "ORDER BY local_id ASC LIMIT ?",
                  kEventBytesColumn),
      {after, static_cast<int64_t>(models::kMaxEventBytes), limit}, [&](const Row& r) {
        const auto size = static_cast<size_t>(r.Int64(1));
        // The first event is taken whatever its size, or a large one would block the page for
        // good. Once one does not fit, `full` keeps later ones out too. With maxBytes 100 and
        // sizes 60, 50 and 10, only the 60 is taken: letting the 10 in would move `last` past the
        // 50 and lose it.
        if (full || (last != after && bytes + size > maxBytes)) {
          full = true;
          return Ok();
        }
        bytes += size;
        last = r.Int64(0);
        return Ok();
      });
  if (!sized) return Fail(Wrap("size sync page", sized.error()));
  // Every accepted row has a local_id above `after`, so an unchanged `last` means nothing was
  // taken.
  if (last == after) return std::vector<models::ClusterEvent>{};
  // Repeats the size filter of the first query. Without it an oversized event lying between two
  // accepted ones would be read after all.
  auto events = queryListNonNil(
      ctx, *pool_, scanEvent,
      fmt::format("SELECT {} FROM cluster_events WHERE local_id > ? AND local_id <= ? AND {} <= ? "
                  "ORDER BY local_id ASC",
                  kEventColumns, kEventBytesColumn),
      {after, last, static_cast<int64_t>(models::kMaxEventBytes)});
  if (!events) return Fail(events.error());
  return std::move(*events);
}

// Pages backwards, newest first. `before` is exclusive, so the smallest local_id of one page asks
// for the next.
Result<MaybeList<models::ClusterEvent>> store::ListEventsBefore(const Context& ctx, int64_t before,
                                                                int limit) {
  return queryList(ctx, *pool_, scanEvent,
                   fmt::format("SELECT {} FROM cluster_events WHERE local_id < ? "
                               "ORDER BY local_id DESC LIMIT ?",
                               kEventColumns),
                   {before, limit});
}

Result<int64_t> store::DeleteEventsByLocalIDs(const Context& ctx,
                                              const std::vector<int64_t>& localIDs) {
  // Nothing to delete, so the answer is 0 without running a statement. Otherwise each id takes one
  // bound parameter, and SQLite limits how many a statement may have.
  if (localIDs.empty()) return 0;
  std::string sql = "DELETE FROM cluster_events WHERE local_id IN (";
  Args args;
  args.reserve(localIDs.size());
  for (size_t i = 0; i < localIDs.size(); ++i) {
    sql += i == 0 ? "?" : ",?";
    args.emplace_back(localIDs[i]);
  }
  sql += ")";
  Result<ExecResult> r = pool_->Exec(ctx, sql, args);
  if (!r) return Fail(r.error());
  return r->rowsAffected;
}

// created_at is compared as stored text here, so `from` is turned into a text bound and not into
// the integer that nvr_ts() comparisons take.
Result<std::vector<models::ClusterEvent>> store::ListEventsOfKeyFrom(const Context& ctx,
                                                                     std::string_view key,
                                                                     Time from) {
  auto events = queryListNonNil(
      ctx, *pool_, scanEvent,
      fmt::format("SELECT {} FROM cluster_events WHERE compaction_key = ? AND created_at >= ? "
                  "ORDER BY local_id ASC",
                  kEventColumns),
      {key, textBoundBelow(from)});
  if (!events) return Fail(events.error());
  return std::move(*events);
}

// MAX over an empty table still yields one row holding NULL, which COALESCE turns into 0.
Result<int64_t> store::MaxLocalID(const Context& ctx) {
  int64_t max = 0;
  Status s = pool_->QueryRow(ctx, "SELECT COALESCE(MAX(local_id), 0) FROM cluster_events", {},
                             [&](const Row& r) {
                               max = r.Int64(0);
                               return Ok();
                             });
  if (!s) return Fail(s.error());
  return max;
}

// A peer without a row is not an error: its cursor is 0, which reads the log from its start.
Result<int64_t> store::GetPeerSyncID(const Context& ctx, const models::UUID& peerID) {
  int64_t cursor = 0;
  Status s = pool_->QueryRow(ctx, "SELECT last_local_id FROM cluster_sync_state WHERE peer_id = ?",
                             {peerID.String()}, [&](const Row& r) {
                               cursor = r.Int64(0);
                               return Ok();
                             });
  if (!s && !Is(s.error(), ErrNoRows)) return Fail(s.error());
  return cursor;
}

// The new cursor replaces the old one without comparing them, so it can also move back.
Status store::SetPeerSyncID(const Context& ctx, const models::UUID& peerID, int64_t lastLocalID) {
  Result<ExecResult> r = pool_->Exec(ctx,
                                     "INSERT INTO cluster_sync_state (peer_id, last_local_id) "
                                     "VALUES (?, ?) ON CONFLICT(peer_id) DO UPDATE SET "
                                     "last_local_id = excluded.last_local_id",
                                     {peerID.String(), lastLocalID});
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace nvr::storage
