#include "server/internal/storage/migrate.h"

#include <algorithm>
#include <vector>

namespace nvr::storage {

namespace {

constexpr std::string_view kUpMarker = "-- +goose Up";
constexpr std::string_view kDownMarker = "-- +goose Down";

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlank);
  return s.substr(b, e - b + 1);
}

bool applied(const Context& ctx, Pool& pool, std::string_view name, Status& err) {
  bool found = false;
  err = pool.Query(ctx, "SELECT 1 FROM schema_migrations WHERE filename = ?", {name},
                   [&](const Row&) {
                     found = true;
                     return Ok();
                   });
  return found;
}

Status apply(const Context& ctx, Pool& pool, const Migration& m, std::string_view up) {
  Result<std::unique_ptr<Tx>> tx = pool.Begin(ctx);
  if (!tx) return Fail(Wrap(fmt::format("begin tx for migration {}", m.name), tx.error()));
  if (Status s = (*tx)->ExecScript(ctx, up); !s) {
    return Fail(Wrap(fmt::format("apply migration {}", m.name), s.error()));
  }
  if (auto r = (*tx)->Exec(ctx, "INSERT INTO schema_migrations (filename) VALUES (?)", {m.name});
      !r) {
    return Fail(Wrap(fmt::format("record migration {}", m.name), r.error()));
  }
  if (Status s = (*tx)->Commit(); !s) {
    return Fail(Wrap(fmt::format("commit migration {}", m.name), s.error()));
  }
  return Ok();
}

}  // namespace

std::string extractUpSection(std::string_view text) {
  size_t up = text.find(kUpMarker);
  if (up == std::string_view::npos) return std::string(text);
  std::string_view rest = text.substr(up + kUpMarker.size());
  if (size_t down = rest.find(kDownMarker); down != std::string_view::npos) {
    rest = rest.substr(0, down);
  }
  return std::string(trim(rest));
}

Status Migrate(const Context& ctx, Pool& pool) { return Migrate(ctx, pool, EmbeddedMigrations()); }

Status Migrate(const Context& ctx, Pool& pool, std::span<const Migration> migrations) {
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
  std::sort(files.begin(), files.end(),
            [](const Migration& a, const Migration& b) { return a.name < b.name; });
  for (const Migration& m : files) {
    Status err;
    bool done = applied(ctx, pool, m.name, err);
    if (!err) return Fail(Wrap(fmt::format("check migration {}", m.name), err.error()));
    if (done) continue;
    std::string up = extractUpSection(m.text);
    if (trim(up).empty()) continue;
    if (Status s = apply(ctx, pool, m, up); !s) return s;
  }
  return Ok();
}

}  // namespace nvr::storage
