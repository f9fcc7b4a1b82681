#pragma once

// Test helpers: a temporary directory and a migrated database file in it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "server/internal/storage/db.h"
#include "server/internal/storage/migrate.h"

namespace nvr::storage::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nvr-storage-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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
