// The replicated event log: local appends with per-origin sequence numbers,
// remote appends without duplicates, reads in local order, per-peer cursors.

#include "server/internal/storage/store.h"

namespace nvr::storage {

namespace {
constexpr std::string_view kEventColumns =
    "local_id, seq, event_type, payload, node_origin, created_at";
}  // namespace

Status store::appendEventTx(const Context& ctx, Tx& tx, models::ClusterEvent& ev) {
  // One more than the highest number the log still holds for the origin. The
  // log compaction never deletes an origin's highest-sequence row, so this
  // stays above every number the origin has issued here; the write lock taken
  // at BEGIN IMMEDIATE keeps two appends from reading the same number.
  int64_t next = 0;
  Status s = tx.QueryRow(ctx,
                         "SELECT COALESCE(MAX(seq), 0) + 1 FROM cluster_events "
                         "WHERE node_origin = ?",
                         {ev.NodeOrigin.String()}, [&](const Row& r) {
                           next = r.Int64(0);
                           return Ok();
                         });
  if (!s) return Fail(Wrap("next seq", s.error()));
  ev.Seq = next;
  Result<ExecResult> r = tx.Exec(
      ctx,
      "INSERT INTO cluster_events "
      "(seq, event_type, payload, node_origin, created_at) "
      "VALUES (?, ?, ?, ?, ?)",
      {ev.Seq, ev.EventType, Blob{ev.Payload}, ev.NodeOrigin.String(), formatTime(ev.CreatedAt)});
  if (!r) return Fail(Wrap("insert event", r.error()));
  ev.LocalID = r->lastInsertID;
  return Ok();
}

Status store::AppendEvent(const Context& ctx, models::ClusterEvent& ev) {
  return withTx(ctx, [&](Tx& tx) { return appendEventTx(ctx, tx, ev); });
}

Result<bool> store::AppendRemoteEvent(const Context& ctx, const models::ClusterEvent& ev) {
  Result<ExecResult> r = pool_->Exec(
      ctx,
      "INSERT INTO cluster_events "
      "(seq, event_type, payload, node_origin, created_at) "
      "VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(node_origin, seq) DO NOTHING",
      {ev.Seq, ev.EventType, Blob{ev.Payload}, ev.NodeOrigin.String(), formatTime(ev.CreatedAt)});
  if (!r) return Fail(Wrap("insert remote event", r.error()));
  return r->rowsAffected == 1;
}

Result<MaybeList<models::ClusterEvent>> store::ListEventsSince(const Context& ctx, int64_t after,
                                                               int limit) {
  return queryList(ctx, *pool_, scanEvent,
                   fmt::format("SELECT {} FROM cluster_events WHERE local_id > ? "
                               "ORDER BY local_id ASC LIMIT ?",
                               kEventColumns),
                   {after, limit});
}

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

Result<std::vector<models::ClusterEvent>> store::ListEventsOfTypesFrom(
    const Context& ctx, const std::vector<std::string>& types, Time from) {
  if (types.empty()) return std::vector<models::ClusterEvent>{};
  Args args;
  std::string in;
  for (const std::string& t : types) {
    in += in.empty() ? "?" : ",?";
    args.emplace_back(t);
  }
  args.emplace_back(textBoundBelow(from));
  auto events = queryListNonNil(
      ctx, *pool_, scanEvent,
      fmt::format("SELECT {} FROM cluster_events WHERE event_type IN ({}) AND created_at >= ? "
                  "ORDER BY local_id ASC",
                  kEventColumns, in),
      args);
  if (!events) return Fail(events.error());
  return std::move(*events);
}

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

Result<std::vector<int64_t>> store::HighestSeqLocalIDs(const Context& ctx) {
  std::vector<int64_t> ids;
  Status s = pool_->Query(ctx,
                          "SELECT local_id FROM cluster_events WHERE (node_origin, seq) IN "
                          "(SELECT node_origin, MAX(seq) FROM cluster_events GROUP BY node_origin)",
                          {}, [&](const Row& r) {
                            ids.push_back(r.Int64(0));
                            return Ok();
                          });
  if (!s) return Fail(Wrap("query highest seq", s.error()));
  return ids;
}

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
