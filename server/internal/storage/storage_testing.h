#pragma once

// Test helpers: a migrated database file.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "server/internal/storage/db.h"
#include "server/internal/storage/migrate.h"
#include "test/support/temp_dir.h"

namespace nvr::storage::testing {

// A database file at the final schema.
inline std::shared_ptr<Pool> OpenMigrated(const std::filesystem::path& file) {
  Result<std::shared_ptr<Pool>> pool = NewDB(file);
  if (!pool) {
    ADD_FAILURE() << "open: " << pool.error();
    return nullptr;
  }
  if (Status s = Migrate(Context(), **pool); !s) {
    ADD_FAILURE() << "migrate: " << s.error();
    return nullptr;
  }
  return *pool;
}

}  // namespace nvr::storage::testing
