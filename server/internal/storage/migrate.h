#pragma once

#include <span>
#include <string>
#include <string_view>

#include "server/internal/storage/db.h"
#include "server/pkg/logger/logger.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"

namespace nvr::storage {

// One embedded migration file.
struct Migration {
  std::string_view name;  // "001_init.sql"
  std::string_view text;
};

// The files of the migrations folder, built into the program, in byte order
// of their names (generated at build time).
std::span<const Migration> EmbeddedMigrations();

// Applies, in name order, every migration that schema_migrations does not
// list yet, each in its own immediate transaction together with its record.
// The first failure ends the run; the failing file leaves no trace. Then a
// cameras table of an earlier build loses its reference to nodes. Logs each
// applied file with how long it took.
Status Migrate(const Context& ctx, Pool& pool, const log::Logger& log = {});
// The numbered files only, over the given files (tests).
Status Migrate(const Context& ctx, Pool& pool, std::span<const Migration> migrations,
               const log::Logger& log = {});

// The part of a migration text that is run: after "-- +goose Up" up to
// "-- +goose Down", trimmed; the whole text (untrimmed) without an Up marker.
std::string extractUpSection(std::string_view text);

}  // namespace nvr::storage
