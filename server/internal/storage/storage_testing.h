#pragma once

// Test helpers: a migrated database file, instants and sizes.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string_view>

#include "server/internal/storage/db.h"
#include "server/internal/storage/migrate.h"
#include "server/platform/core/time.h"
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

// An instant from the RFC 3339 text of a test's own constant.
inline Time At(std::string_view text) { return ParseTime(text).value(); }

inline constexpr uint64_t kGiB = 1ull << 30;

}  // namespace nvr::storage::testing
