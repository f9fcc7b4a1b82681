#pragma once

// A benchmark's own migrated database, in a temporary folder named for the
// benchmark and this process, removed with the fixture.

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "server/internal/storage/migrate.h"
#include "server/internal/storage/storage.h"

namespace nvr::benchsupport {

struct MigratedStore {
  explicit MigratedStore(std::string_view name)
      : dir(std::filesystem::temp_directory_path() / fmt::format("{}-{}", name, ::getpid())) {
    auto pool = storage::NewDB(dir / "nvr.db");
    if (!pool) throw std::runtime_error(pool.error().Message());
    if (auto s = storage::Migrate(Context(), **pool); !s) {
      throw std::runtime_error(s.error().Message());
    }
    db = *pool;
    store = storage::New(db);
  }
  ~MigratedStore() {
    store.reset();
    db->Close();
    std::filesystem::remove_all(dir);
  }
  MigratedStore(const MigratedStore&) = delete;
  MigratedStore& operator=(const MigratedStore&) = delete;

  std::filesystem::path dir;
  std::shared_ptr<storage::Pool> db;
  std::unique_ptr<storage::Storage> store;
};

}  // namespace nvr::benchsupport
