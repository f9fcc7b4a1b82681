#include "server/cmd/node/wiring.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>

namespace nvr::node {
namespace {

namespace fs = std::filesystem;

const models::UUID kCamera = *models::UUID::Parse("0b7e3a52-9c41-4f6e-8d2a-5f1c2e3d4a5b");

TEST(SegmentFiles, GivesCaptureTheStoreOutcomesItTellsApart) {
  storage::LocalFileStore store{log::Logger()};
  SegmentFiles files(store);
  auto none = files.Create(kCamera, "k.mp4");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), capture::ErrStorageNotConfigured));
  EXPECT_EQ(none.error().Message(), "storage not configured");

  char tmpl[] = "/tmp/nvr-wiring-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  store.SetPaths({dir.string()});
  std::string key = models::BuildSegmentKey(kCamera, Time());
  auto created = files.Create(kCamera, key);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->storagePath, dir.string());
  const std::array<uint8_t, 3> data{1, 2, 3};
  EXPECT_EQ(created->file->Write(data), 3u);
  EXPECT_EQ(created->file->Close(), 3);
  EXPECT_TRUE(fs::exists(dir / key));
  EXPECT_TRUE(files.DeleteAll(kCamera.String()));
  EXPECT_FALSE(fs::exists(dir / kCamera.String()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nvr::node
