/*
 * Runs the statvfs wrapper against the real file system, so the success case can assert only
 * relations, not figures.
 */
#include "server/platform/sys/volumes.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace nvr::sys {
namespace {

TEST(Statvfs, GivesSaneFiguresForATemporaryDirectory) {
  auto space = Statvfs(std::filesystem::temp_directory_path().string());
  ASSERT_TRUE(space) << space.error();
  EXPECT_GT(space->totalBytes, 0u);
  EXPECT_LE(space->freeBytes, space->totalBytes);
}

TEST(Statvfs, FailsForAMissingPath) {
  auto space = Statvfs("/nonexistent/nvr-statvfs");
  ASSERT_FALSE(space);
  // FakeVolumes builds the same text for a path without figures.
  EXPECT_EQ(space.error().Message(), "statvfs /nonexistent/nvr-statvfs: No such file or directory");
}

}  // namespace
}  // namespace nvr::sys
