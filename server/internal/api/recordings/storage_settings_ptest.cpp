// curl as a peer node calling this node's storage-path routes on its
// listener: a disk whose mount point holds blanks is added by its JSON body and
// removed by its percent-encoded query, and node_config follows each step.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/internal/storage/file_store.h"
#include "server/platform/sys/volumes_fake.h"
#include "test/support/api_server_testing.h"
#include "test/support/process.h"
#include "test/support/temp_dir.h"

namespace nvr::api {
namespace {

// Drives the storage-path routes end to end: a fake volume set describes one mounted disk, a real
// file store reads its space through a cache over those volumes, and a listening test node is
// given both. The add must come first, since the removal names the archive directory that the add
// answered with. After each request the test compares the HTTP status and the storage_paths config
// row, and after the removal also the file store's own list.
TEST(StorageSettingsPeer, CurlAddsAndRemovesADiskWithBlanksInItsPath) {
  testsupport::TempDir dir;
  const std::filesystem::path mount = dir.Path() / "data disk 1";
  std::filesystem::create_directories(mount);
  sys::FakeVolumes volumes;
  volumes.SetMounts(std::vector<sys::Mount>{{.mountPoint = mount.string(),
                                             .root = "/",
                                             .source = "/dev/vdb",
                                             .fsType = "ext4",
                                             .dev = makedev(8, 16)}});
  volumes.SetSpace(mount.string(), 100ull << 30, 50ull << 30);
  storage::DiskSpaceCache space(volumes, Clock::Real());
  storage::LocalFileStore files(log::Logger(), space);
  // A peer node's requests to this node's internal routes.
  testing::TestNode node([&](testing::TestNode&, ServerDeps& d) {
    d.FileStore = &files;
    d.Volumes = &volumes;
  });
  ASSERT_TRUE(node.srv->Start());
  const std::string url = fmt::format("http://127.0.0.1:{}", node.srv->Port().value_or(0));
  auto& db = node.db;

  const std::filesystem::path out = dir.Path() / "out", body = dir.Path() / "body.json";
  // Only the status code comes back from the command, because -o sends the reply body to the file
  // that reply() reads; the doubled braces leave curl its own %{http_code} after formatting.
  auto curl = [&](std::string args) {
    return testsupport::RunCommand(
               fmt::format("curl -s --max-time 20 -H 'X-Cluster-Secret: {}' -o '{}' "
                           "-w '%{{http_code}}' {}",
                           testing::kClusterSecret, out.string(), args))
        .output;
  };
  auto reply = [&] {
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  // The temporary stream closes at the end of this statement, so the JSON is on disk before curl
  // reads it.
  std::ofstream(body) << models::Json{{"mount_point", mount.string()}}.dump();
  const std::string archive = (mount / "QVL-ARCHIVE").string();

  ASSERT_EQ(curl(fmt::format("-X POST -H 'Content-Type: application/json' --data-binary '@{}' "
                             "{}/internal/storage/paths",
                             body.string(), url)),
            "201")
      << reply();
  EXPECT_EQ(models::Json::parse(reply())["path"], archive);
  EXPECT_EQ(db->GetConfig(Context(), "storage_paths").value_or(""), models::Json({archive}).dump());

  // -G moves the encoded data into the query while -X keeps the method DELETE. The slash after the
  // archive path is deliberate: the path must still match the stored one, which has none.
  ASSERT_EQ(curl(fmt::format("-X DELETE -G --data-urlencode 'path={}/' {}/internal/storage/paths",
                             archive, url)),
            "204")
      << reply();
  EXPECT_TRUE(files.Paths().empty());
  EXPECT_EQ(db->GetConfig(Context(), "storage_paths").value_or(""), "[]");
}

}  // namespace
}  // namespace nvr::api
