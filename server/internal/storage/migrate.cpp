/*
 * Brings a database to the current schema at start. The migration files run first, sorted by name,
 * each in a transaction that also records its name in schema_migrations, so a later run skips it.
 * Two repairs follow that look at the stored data instead of a record: one fills missing
 * compaction keys, the other rebuilds a cameras table that still references nodes. Both use tables
 * the files create, so they must come after them, and both find nothing to change once their work
 * is done.
 */
#include "server/internal/storage/migrate.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/pkg/models/compaction_key.h"
#include "server/platform/core/ascii.h"

namespace nvr::storage {

namespace {

constexpr std::string_view kUpMarker = "-- +goose Up";
constexpr std::string_view kDownMarker = "-- +goose Down";

// False also comes back when the query fails, so the caller has to look at err before it trusts
// the answer.
bool applied(const Context& ctx, Pool& pool, std::string_view name, Status& err) {
  bool found = false;
  err = pool.Query(ctx, "SELECT 1 FROM schema_migrations WHERE filename = ?", {name},
                   [&](const Row&) {
                     found = true;
                     return Ok();
                   });
  return found;
}

// Every early return leaves without a Commit, so neither the script's changes nor the record are
// kept.
Status apply(const Context& ctx, Pool& pool, const Migration& m, std::string_view up,
             const log::Logger& log) {
  auto began = std::chrono::steady_clock::now();
  Result<std::unique_ptr<Tx>> tx = pool.Begin(ctx);
  if (!tx) return Fail(Wrap(fmt::format("begin tx for migration {}", m.name), tx.error()));
  if (Status s = (*tx)->ExecScript(ctx, up); !s) {
    return Fail(Wrap(fmt::format("apply migration {}", m.name), s.error()));
  }
  // Recorded inside the script's own transaction: were it separate, a stop between the two would
  // make the next start run the file again over its own tables.
  if (auto r = (*tx)->Exec(ctx, "INSERT INTO schema_migrations (filename) VALUES (?)", {m.name});
      !r) {
    return Fail(Wrap(fmt::format("record migration {}", m.name), r.error()));
  }
  if (Status s = (*tx)->Commit(); !s) {
    return Fail(Wrap(fmt::format("commit migration {}", m.name), s.error()));
  }
  // A migration that rebuilds an index of a large table takes a while at start.
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  log.Info("migration applied", {{"file", m.name}, {"duration_ms", int64_t(took.count())}});
  return Ok();
}

// Databases of an earlier build hold a reference from cameras.assigned_node_id
// to nodes(id), which refuses cameras owned by nodes this node never stored.
// The cameras table is rebuilt without it, keeping every row and column; with
// foreign keys off, so that dropping the old table deletes no streams,
// segments or memberships through their cascades.
Status dropCameraNodeReference(const Context& ctx, Pool& pool) {
  bool stale = false;
  // The reference itself is the marker: after the rebuild this query finds no row, so later starts
  // return before opening a transaction.
  Status s = pool.Query(ctx,
                        "SELECT 1 FROM pragma_foreign_key_list('cameras') "
                        "WHERE \"table\" = 'nodes' AND \"from\" = 'assigned_node_id'",
                        {}, [&](const Row&) {
                          stale = true;
                          return Ok();
                        });
  if (!s) return Fail(Wrap("check cameras references", s.error()));
  if (!stale) return Ok();

  Result<std::unique_ptr<Tx>> tx = pool.BeginWithoutForeignKeys(ctx);
  if (!tx) return Fail(Wrap("begin tx for cameras rebuild", tx.error()));
  // Named on both sides of the copy, so the old table's column order does not matter. A column
  // added to cameras later must be added here and in the CREATE below, or the rebuild drops it
  // with its data.
  static constexpr std::string_view kColumns =
      "id, name, assigned_node_id, enabled, created_at, updated_at, onvif_address, ip_address, "
      "manufacturer, model, firmware_version, serial_number, hardware_id, last_time_sync, "
      "time_drift_ms, rtsp_username, rtsp_password, mac_address";
  // The copy is filled under another name and renamed last. The child tables refer to cameras by
  // name and so bind to the new table, whereas renaming the old one away first can make SQLite
  // rewrite their references to follow it.
  std::string script = fmt::format(
      "CREATE TABLE cameras_rebuilt ("
      "id TEXT PRIMARY KEY, name TEXT NOT NULL, assigned_node_id TEXT, "
      "enabled INTEGER NOT NULL DEFAULT 1, "
      "created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')), "
      "updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')), "
      "onvif_address TEXT NOT NULL DEFAULT '', ip_address TEXT NOT NULL DEFAULT '', "
      "manufacturer TEXT NOT NULL DEFAULT '', model TEXT NOT NULL DEFAULT '', "
      "firmware_version TEXT NOT NULL DEFAULT '', serial_number TEXT NOT NULL DEFAULT '', "
      "hardware_id TEXT NOT NULL DEFAULT '', last_time_sync TEXT, time_drift_ms INTEGER, "
      "rtsp_username TEXT NOT NULL DEFAULT '', rtsp_password TEXT NOT NULL DEFAULT '', "
      "mac_address TEXT DEFAULT '');"
      "INSERT INTO cameras_rebuilt ({0}) SELECT {0} FROM cameras;"
      "DROP TABLE cameras;"
      "ALTER TABLE cameras_rebuilt RENAME TO cameras;",
      kColumns);
  if (Status r = (*tx)->ExecScript(ctx, script); !r) {
    return Fail(Wrap("rebuild cameras", r.error()));
  }
  bool broken = false;
  if (Status r = (*tx)->Query(ctx, "PRAGMA foreign_key_check", {},
                              [&](const Row&) {
                                broken = true;
                                return Ok();
                              });
      !r) {
    return Fail(Wrap("rebuild cameras: foreign key check", r.error()));
  }
  if (broken) return Fail("rebuild cameras: foreign key check failed");
  if (Status r = (*tx)->Commit(); !r) return Fail(Wrap("commit cameras rebuild", r.error()));
  return Ok();
}

// Rows stored before the log kept compaction keys get theirs, a page at a
// time. A row of a keyed type whose payload gives no key stays without one
// and is read again at the next start.
Status fillCompactionKeys(const Context& ctx, Pool& pool) {
  constexpr int kPage = 500;
  std::string types;
  Args typeArgs;
  for (std::string_view t : models::KeyedEventTypes()) {
    // One placeholder for each entry of typeArgs, as in "?,?,?"; the two must stay in step, with
    // the local_id bound last.
    types += types.empty() ? "?" : ",?";
    typeArgs.emplace_back(t);
  }
  const std::string select = fmt::format(
      "SELECT local_id, event_type, payload FROM cluster_events "
      "WHERE compaction_key IS NULL AND event_type IN ({}) AND local_id > ? "
      "ORDER BY local_id LIMIT {}",
      types, kPage);
  // Pages go by the last local_id read, not by the NULL filter alone: rows that get no key still
  // match the filter and would be read again without end.
  int64_t after = 0;
  while (true) {
    // Collected first and written after the query has ended, so no row is updated under a running
    // read; a page holds at most kPage of them.
    std::vector<std::pair<int64_t, std::string>> keys;
    int rows = 0;
    Args args = typeArgs;
    args.emplace_back(after);
    Status read = pool.Query(ctx, select, args, [&](const Row& r) {
      ++rows;
      // Moves on for rows without a key as well.
      after = r.Int64(0);
      models::ClusterEvent ev{.EventType = r.Text(1), .Payload = r.Bytes(2)};
      if (std::optional<std::string> key = models::CompactKey(ev))
        keys.emplace_back(after, std::move(*key));
      return Ok();
    });
    if (!read) return Fail(Wrap("read events without compaction keys", read.error()));
    if (!keys.empty()) {
      // One transaction a page: a stop midway keeps the finished pages, and the next start picks
      // up the rows still NULL.
      Result<std::unique_ptr<Tx>> tx = pool.Begin(ctx);
      if (!tx) return Fail(Wrap("begin tx for compaction keys", tx.error()));
      for (const auto& [id, key] : keys) {
        auto r = (*tx)->Exec(ctx, "UPDATE cluster_events SET compaction_key = ? WHERE local_id = ?",
                             {key, id});
        if (!r) return Fail(Wrap("store compaction key", r.error()));
      }
      if (Status c = (*tx)->Commit(); !c) return Fail(Wrap("commit compaction keys", c.error()));
    }
    // A short page is the last. Exactly 1000 matching rows take three reads: 500, 500 and 0.
    if (rows < kPage) return Ok();
  }
}

}  // namespace

std::string extractUpSection(std::string_view text) {
  size_t up = text.find(kUpMarker);
  if (up == std::string_view::npos) return std::string(text);
  std::string_view rest = text.substr(up + kUpMarker.size());
  // Searched only behind the Up marker, so a Down marker before it has no effect.
  if (size_t down = rest.find(kDownMarker); down != std::string_view::npos) {
    rest = rest.substr(0, down);
  }
  return std::string(TrimSpace(rest));
}

Status Migrate(const Context& ctx, Pool& pool, const log::Logger& log) {
  if (Status s = Migrate(ctx, pool, EmbeddedMigrations(), log); !s) return s;
  if (Status s = fillCompactionKeys(ctx, pool); !s) return s;
  return dropCameraNodeReference(ctx, pool);
}

Status Migrate(const Context& ctx, Pool& pool, std::span<const Migration> migrations,
               const log::Logger& log) {
  if (auto r = pool.Exec(ctx,
                         "CREATE TABLE IF NOT EXISTS schema_migrations ("
                         "filename TEXT PRIMARY KEY, "
                         "applied_at TEXT NOT NULL DEFAULT "
                         "(strftime('%Y-%m-%dT%H:%M:%fZ', 'now')))");
      !r) {
    return Fail(Wrap("create schema_migrations", r.error()));
  }
  std::vector<Migration> files;
  for (const Migration& m : migrations) {
    if (m.name.ends_with(".sql")) files.push_back(m);
  }
  // Compares bytes, not numbers: "10_x.sql" would run before "9_x.sql", so the numbers need
  // leading zeros.
  std::sort(files.begin(), files.end(),
            [](const Migration& a, const Migration& b) { return a.name < b.name; });
  for (const Migration& m : files) {
    Status err;
    bool done = applied(ctx, pool, m.name, err);
    if (!err) return Fail(Wrap(fmt::format("check migration {}", m.name), err.error()));
    if (done) continue;
    std::string up = extractUpSection(m.text);
    // Skipped without a record, so a blank file is looked at again on every run.
    if (TrimSpace(up).empty()) continue;
    if (Status s = apply(ctx, pool, m, up, log); !s) return s;
  }
  return Ok();
}

}  // namespace nvr::storage
