// Segment index: one row per closed segment file.
//
// Stored time texts sort in instant order except within one second (":05.5Z"
// sorts before ":05Z"), so every query here reads through an index in text
// order with bounds widened by a second, filters exactly, and orders by
// instant; a limit is applied after reading on to the end of the last row's
// second.

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "server/internal/storage/store.h"

namespace nvr::storage {

namespace {

using models::Segment;
using std::chrono::floor;
using std::chrono::seconds;

constexpr std::string_view kSegmentColumns =
    "id, camera_id, start_time, end_time, storage_key, file_size";
constexpr int kMaxListLimit = 5000;
constexpr int kDeleteBatch = 500;
constexpr int kMoveBatch = 1000;
// The recorder cuts a segment at the first keyframe after its duration and at
// the latest after three times its duration by the wall clock, so no row spans
// anywhere near an hour. Window queries look back this far for rows that
// began before the window, which keeps them on the (camera_id, start_time)
// index instead of scanning every older row of the camera.
constexpr std::chrono::hours kMaxSegmentSpan{1};

Time windowLowerStart(Time from) {
  return from < kZeroTime + kMaxSegmentSpan ? kZeroTime : from - kMaxSegmentSpan;
}

// Ends a query early without an error.
const Error errEnough = Error::Fixed("enough rows");

using TimeOf = Time (*)(const Segment&);
Time startOf(const Segment& s) { return s.StartTime; }
Time endOf(const Segment& s) { return s.EndTime; }

// Reads segments whose query orders them by the text of `key` (ascending, or
// descending when `descending`), keeps those `keep` accepts, and gives the first
// `limit` of them in instant order (limit < 0: all).
Result<std::vector<Segment>> readOrdered(const Context& ctx, Querier& q, std::string_view sql,
                                         const Args& args, TimeOf key, bool descending, int limit,
                                         const std::function<bool(const Segment&)>& keep) {
  std::vector<Segment> out;
  if (limit == 0) return out;
  Status st = q.Query(ctx, sql, args, [&](const Row& r) -> Status {
    auto s = scanSegment(r);
    if (!s) return Fail(s.error());
    if (limit > 0 && out.size() >= size_t(limit) &&
        floor<seconds>(key(*s)) != floor<seconds>(key(out[size_t(limit) - 1])))
      return Fail(errEnough);
    if (keep(*s)) out.push_back(std::move(*s));
    return Ok();
  });
  if (!st && !Is(st.error(), errEnough)) return Fail(st.error());
  std::stable_sort(out.begin(), out.end(), [&](const Segment& a, const Segment& b) {
    return descending ? key(a) > key(b) : key(a) < key(b);
  });
  if (limit > 0 && out.size() > size_t(limit)) out.resize(size_t(limit));
  return out;
}

std::string idList(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ",?";
  return s;
}

Result<int64_t> deleteByIDs(const Context& ctx, Tx& tx, const std::vector<Segment>& segs) {
  Args ids;
  ids.reserve(segs.size());
  for (const Segment& s : segs) ids.emplace_back(s.ID);
  auto r =
      tx.Exec(ctx, fmt::format("DELETE FROM segments WHERE id IN ({})", idList(segs.size())), ids);
  if (!r) return Fail(r.error());
  return r->rowsAffected;
}

}  // namespace

Status store::CreateSegment(const Context& ctx, const Segment& s) {
  // A caller-chosen id (not 0) makes a retry safe after an attempt whose outcome is
  // unknown (a deadline during the commit): finding its own row there is success.
  auto r = pool_->Exec(
      ctx,
      "INSERT INTO segments "
      "(id, camera_id, start_time, end_time, storage_key, file_size, storage_path) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO NOTHING",
      {s.ID != 0 ? std::optional<int64_t>(s.ID) : std::nullopt, s.CameraID.String(),
       formatTime(s.StartTime), formatTime(s.EndTime), s.StorageKey, s.FileSize, s.StoragePath});
  if (!r) return Fail(r.error());
  if (r->rowsAffected > 0) return Ok();
  bool same = false;
  Status st = pool_->QueryRow(
      ctx, "SELECT camera_id, storage_key FROM segments WHERE id = ?", {s.ID}, [&](const Row& row) {
        same = row.Text(0) == s.CameraID.String() && row.Text(1) == s.StorageKey;
        return Ok();
      });
  if (!st) return Fail(st.error());
  if (!same) return Fail(Errorf("segment id {} belongs to another segment", s.ID));
  return Ok();
}

Result<Segment> store::GetSegment(const Context& ctx, int64_t id) {
  std::optional<Result<Segment>> seg;
  Status st =
      pool_->QueryRow(ctx, fmt::format("SELECT {} FROM segments WHERE id = ?", kSegmentColumns),
                      {id}, [&](const Row& r) {
                        seg = scanSegment(r);
                        return Ok();
                      });
  if (!st) return Fail(notFound(st.error()));
  return std::move(*seg);
}

Result<std::vector<Segment>> store::ListSegments(const Context& ctx, const models::UUID& cameraID,
                                                 Time from, Time to, int limit) {
  if (limit <= 0 || limit > kMaxListLimit) limit = kMaxListLimit;
  return readOrdered(ctx, *pool_,
                     fmt::format("SELECT {} FROM segments WHERE camera_id = ? AND start_time < ? "
                                 "AND start_time >= ? AND end_time > ? ORDER BY start_time ASC",
                                 kSegmentColumns),
                     {cameraID.String(), textBoundAbove(to), textBoundBelow(windowLowerStart(from)),
                      textBoundBelow(from)},
                     startOf, false, limit,
                     [&](const Segment& s) { return s.StartTime < to && s.EndTime > from; });
}

Result<std::vector<Segment>> store::ListSegmentsFrom(const Context& ctx,
                                                     const models::UUID& cameraID, Time from,
                                                     int limit) {
  // The limit goes through as given: a negative one means no limit, as in SQL.
  // The lower bound on start_time lets the (camera_id, start_time) index give
  // the rows in the order asked for, so a page stops after its own rows
  // instead of sorting every later row of the camera.
  return readOrdered(
      ctx, *pool_,
      fmt::format("SELECT {} FROM segments INDEXED BY idx_segments_camera_start "
                  "WHERE camera_id = ? AND start_time >= ? AND end_time > ? "
                  "ORDER BY start_time ASC",
                  kSegmentColumns),
      {cameraID.String(), textBoundBelow(windowLowerStart(from)), textBoundBelow(from)}, startOf,
      false, limit, [&](const Segment& s) { return s.EndTime > from; });
}

Result<TimeSpan> store::RecordingRange(const Context& ctx, const models::UUID& cameraID) {
  auto all = [](const Segment&) { return true; };
  auto first =
      readOrdered(ctx, *pool_,
                  fmt::format("SELECT {} FROM segments WHERE camera_id = ? ORDER BY start_time ASC",
                              kSegmentColumns),
                  {cameraID.String()}, startOf, false, 1, all);
  if (!first) return Fail(first.error());
  auto last =
      readOrdered(ctx, *pool_,
                  fmt::format("SELECT {} FROM segments WHERE camera_id = ? ORDER BY end_time DESC",
                              kSegmentColumns),
                  {cameraID.String()}, endOf, true, 1, all);
  if (!last) return Fail(last.error());
  TimeSpan span;
  if (!first->empty()) span.Start = first->front().StartTime;
  if (!last->empty()) span.End = last->front().EndTime;
  return span;
}

Result<std::vector<TimeSpan>> store::Timeline(const Context& ctx, const models::UUID& cameraID,
                                              Time from, Time to, std::chrono::nanoseconds gap) {
  struct Stretch {
    Time start, end;
  };
  std::vector<Stretch> rows;
  Status st = pool_->Query(
      ctx,
      "SELECT start_time, end_time FROM segments WHERE camera_id = ? AND start_time < ? "
      "AND start_time >= ? AND end_time > ? ORDER BY start_time ASC",
      {cameraID.String(), textBoundAbove(to), textBoundBelow(windowLowerStart(from)),
       textBoundBelow(from)},
      [&](const Row& r) -> Status {
        auto start = parseTime(r.Text(0));
        if (!start) return Fail(Wrap("parse segment start_time", start.error()));
        auto end = parseTime(r.Text(1));
        if (!end) return Fail(Wrap("parse segment end_time", end.error()));
        if (*start<to&& * end> from) rows.push_back({*start, *end});
        return Ok();
      });
  if (!st) return Fail(st.error());
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Stretch& a, const Stretch& b) { return a.start < b.start; });

  std::vector<TimeSpan> spans;
  for (const Stretch& r : rows) {
    if (!spans.empty() && r.start - spans.back().End <= gap) {
      spans.back().End = std::max(spans.back().End, r.end);
    } else {
      spans.push_back({r.start, r.end});
    }
  }
  return spans;
}

Result<int64_t> store::DeleteSegmentsByCamera(const Context& ctx, const models::UUID& cameraID) {
  auto r = pool_->Exec(ctx, "DELETE FROM segments WHERE camera_id = ?", {cameraID.String()});
  if (!r) return Fail(r.error());
  return r->rowsAffected;
}

DeleteCount store::DeleteSegmentsBefore(const Context& ctx, Time cutoff,
                                        const SegmentBatchFunc& onBatch) {
  DeleteCount result;
  const std::string sql =
      fmt::format("SELECT {} FROM segments WHERE end_time < ? ORDER BY end_time ASC LIMIT {}",
                  kSegmentColumns, kDeleteBatch);
  for (;;) {
    if (auto err = ctx.Err()) {
      result.Err = *err;
      return result;
    }
    std::vector<Segment> batch;
    size_t selected = 0;
    Status st = withTx(ctx, [&](Tx& tx) -> Status {
      Status q = tx.Query(ctx, sql, {textBoundAbove(cutoff)}, [&](const Row& r) -> Status {
        auto s = scanSegment(r);
        if (!s) return Fail(s.error());
        ++selected;
        if (s->EndTime < cutoff) batch.push_back(std::move(*s));
        return Ok();
      });
      if (!q) return q;
      if (batch.empty()) return Ok();
      auto d = deleteByIDs(ctx, tx, batch);
      if (!d) return Fail(d.error());
      return Ok();
    });
    if (!st) {
      result.Err = st.error();
      return result;
    }
    if (batch.empty()) return result;
    result.Count += int64_t(batch.size());
    if (onBatch) {
      if (Status cb = onBatch(batch); !cb) {
        result.Err = cb.error();
        return result;
      }
    }
    if (selected < size_t(kDeleteBatch)) return result;
  }
}

namespace {

// The `count` oldest rows, optionally restricted to `path` plus the rows that
// carry no path (written before paths were recorded: they count as lying on
// every path).
Result<std::vector<Segment>> selectOldest(const Context& ctx, Tx& tx, std::string_view path,
                                          int count) {
  auto all = [](const Segment&) { return true; };
  if (path.empty()) {
    return readOrdered(
        ctx, tx, fmt::format("SELECT {} FROM segments ORDER BY start_time ASC", kSegmentColumns),
        {}, startOf, false, count, all);
  }
  const std::string onPath = fmt::format(
      "SELECT {} FROM segments WHERE storage_path = ? ORDER BY start_time ASC", kSegmentColumns);
  auto mine = readOrdered(ctx, tx, onPath, {std::string(path)}, startOf, false, count, all);
  if (!mine) return mine;
  auto pathless = readOrdered(ctx, tx, onPath, {std::string()}, startOf, false, count, all);
  if (!pathless) return pathless;
  std::vector<Segment> merged;
  merged.reserve(mine->size() + pathless->size());
  std::merge(mine->begin(), mine->end(), pathless->begin(), pathless->end(),
             std::back_inserter(merged),
             [](const Segment& a, const Segment& b) { return a.StartTime < b.StartTime; });
  if (count >= 0 && merged.size() > size_t(count)) merged.resize(size_t(count));
  return merged;
}

// How many of `oldest`, oldest first, it takes for their sizes to add up to `needBytes`; all of
// them when they do not.
size_t coveringCount(const std::vector<Segment>& oldest, uint64_t needBytes) {
  uint64_t covered = 0;
  size_t n = 0;
  while (n < oldest.size() && covered < needBytes) {
    if (oldest[n].FileSize > 0) covered += uint64_t(oldest[n].FileSize);
    ++n;
  }
  return n;
}

}  // namespace

Result<MaybeList<Segment>> store::DeleteOldestSegmentsOnPath(const Context& ctx,
                                                             std::string_view path, int count) {
  return DeleteOldestSegmentsCovering(ctx, path, count, std::numeric_limits<uint64_t>::max());
}

Result<MaybeList<Segment>> store::DeleteOldestSegmentsCovering(const Context& ctx,
                                                               std::string_view path, int count,
                                                               uint64_t needBytes) {
  std::vector<Segment> deleted;
  Status st = withTx(ctx, [&](Tx& tx) -> Status {
    auto sel = selectOldest(ctx, tx, path, count);
    if (!sel) return Fail(Wrap("select oldest segments", sel.error()));
    sel->resize(coveringCount(*sel, needBytes));
    if (sel->empty()) return Ok();
    if (auto d = deleteByIDs(ctx, tx, *sel); !d) return Fail(Wrap("delete segments", d.error()));
    deleted = std::move(*sel);
    return Ok();
  });
  if (!st) return Fail(st.error());
  if (deleted.empty()) return MaybeList<Segment>(std::vector<Segment>{});
  return MaybeList<Segment>(std::move(deleted));
}

Result<MaybeList<Segment>> store::DeleteOldestSegments(const Context& ctx, int count) {
  return DeleteOldestSegmentsOnPath(ctx, "", count);
}

Result<std::vector<std::string>> store::SegmentStoragePaths(const Context& ctx) {
  // One seek on the (storage_path, start_time) index a path, however many rows each holds.
  constexpr std::string_view first =
      "SELECT storage_path FROM segments ORDER BY storage_path LIMIT 1";
  constexpr std::string_view after =
      "SELECT storage_path FROM segments WHERE storage_path > ? ORDER BY storage_path LIMIT 1";
  std::vector<std::string> paths;
  for (;;) {
    std::optional<std::string> next;
    auto keep = [&](const Row& r) {
      next = r.Text(0);
      return Ok();
    };
    Status st = paths.empty() ? pool_->Query(ctx, first, {}, keep)
                              : pool_->Query(ctx, after, {paths.back()}, keep);
    if (!st) return Fail(st.error());
    if (!next) return paths;
    paths.push_back(std::move(*next));
  }
}

Result<int64_t> store::MoveSegmentsToPath(const Context& ctx, std::string_view from,
                                          std::string_view to) {
  if (from == to) return int64_t{0};
  const std::string sql = fmt::format(
      "UPDATE segments SET storage_path = ? WHERE id IN "
      "(SELECT id FROM segments WHERE storage_path = ? LIMIT {})",
      kMoveBatch);
  int64_t moved = 0;
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto r = pool_->Exec(ctx, sql, {std::string(to), std::string(from)});
    if (!r) return Fail(r.error());
    moved += r->rowsAffected;
    if (r->rowsAffected < kMoveBatch) return moved;
  }
}

Result<std::vector<std::string>> store::SegmentKeysStartingIn(const Context& ctx,
                                                              const models::UUID& cameraID,
                                                              Time from, Time to) {
  std::vector<std::string> keys;
  Status st = pool_->Query(
      ctx,
      "SELECT storage_key FROM segments WHERE camera_id = ? AND start_time >= ? AND start_time < ?",
      {cameraID.String(), textBoundBelow(from), textBoundAbove(to)}, [&](const Row& r) {
        keys.emplace_back(r.Text(0));
        return Ok();
      });
  if (!st) return Fail(st.error());
  return keys;
}

Result<std::vector<std::string>> store::SegmentKeysAmong(const Context& ctx,
                                                         const models::UUID& cameraID,
                                                         std::span<const std::string> keys) {
  std::vector<std::string> found;
  if (keys.empty()) return found;
  // No index leads with the key: the keys go as one JSON array, so that the camera's rows are
  // walked once for all of them (on the covering camera index) instead of once for each.
  Status st = pool_->Query(ctx,
                           "SELECT storage_key FROM segments WHERE camera_id = ? AND storage_key "
                           "IN (SELECT value FROM json_each(?))",
                           {cameraID.String(), nlohmann::json(keys).dump()}, [&](const Row& r) {
                             found.emplace_back(r.Text(0));
                             return Ok();
                           });
  if (!st) return Fail(st.error());
  return found;
}

}  // namespace nvr::storage
