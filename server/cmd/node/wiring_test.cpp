/*
 * Runs the node's adapters against real storage in temporary directories instead of mocks.
 * SegmentFiles is tried over a local file store before and after it has a path. NodeCollector is
 * built over a real capturer and database, with small fakes for the streamer and the connection
 * source. The fakes report different numbers, 2 sessions and 3 shed connections, so a value that
 * reaches the wrong field of the sample shows up.
 */
#include "server/cmd/node/wiring.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>

#include "server/internal/storage/storage_testing.h"
#include "test/support/temp_dir.h"

namespace nvr::node {
namespace {

namespace fs = std::filesystem;

// Parse's result is dereferenced without a check, so the literal must stay a valid UUID.
const models::UUID kCamera = *models::UUID::Parse("0b7e3a52-9c41-4f6e-8d2a-5f1c2e3d4a5b");

TEST(SegmentFiles, GivesCaptureTheStoreOutcomesItTellsApart) {
  storage::LocalFileStore store{log::Logger()};
  SegmentFiles files(store);
  // No SetPaths call has been made yet, so Create has nowhere to put the file; the error must
  // carry capture's identity and still read as the store's text.
  auto none = files.Create(kCamera, "k.mp4");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), capture::ErrStorageNotConfigured));
  EXPECT_EQ(none.error().Message(), "storage not configured");

  char tmpl[] = "/tmp/nvr-wiring-XXXXXX";
  // mkdtemp replaces the X's in place, which is why the template is a writable array and not a
  // string literal.
  fs::path dir = ::mkdtemp(tmpl);
  store.SetPaths({dir.string()});
  std::string key = models::BuildSegmentKey(kCamera, Time());
  auto created = files.Create(kCamera, key);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->storagePath, dir.string());
  const std::array<uint8_t, 3> data{1, 2, 3};
  EXPECT_EQ(created->file->Write(data), 3u);
  // Close reports the file's size, here the three bytes just written.
  EXPECT_EQ(created->file->Close(), 3);
  EXPECT_TRUE(fs::exists(dir / key));
  // The camera's ID is the first directory of the key, so deleting by that prefix must remove the
  // directory as well as the file in it.
  EXPECT_TRUE(files.DeleteAll(kCamera.String()));
  EXPECT_FALSE(fs::exists(dir / kCamera.String()));
  fs::remove_all(dir);
}

// A live streamer with two open sessions.
class TwoSessions final : public streaming::Streamer {
 public:
  // streaming::Streamer
  Status Start() override { return Ok(); }
  void Stop() override {}
  std::vector<streaming::ICEServerConfig> ICEServers() override { return {}; }
  streaming::StreamingMetrics Metrics() override { return {.ActiveSessions = 2}; }
  Status StartMSESession(const Context&, const models::UUID&, ws::Conn&,
                         const std::string&) override {
    return Fail("not here");
  }
  Result<streaming::Answer> StartSession(const Context&, const models::UUID&,
                                         const streaming::Offer&, const std::string&,
                                         const std::string&) override {
    return Fail("not here");
  }
  Status StopSession(const std::string&, const std::string&) override { return Fail("not here"); }
};

// Connections shed by the caps, as the clients' budget counts them.
struct ThreeShed final : metrics::ConnectionSource {
  int64_t ConnectionsShed() override { return 3; }
};

// What the node's collector samples: the streamer's sessions and the shed
// connections reach the sample, and the history kept in the store.
TEST(NodeCollector, SamplesCaptureTheStreamerAndTheStore) {
  // Declared first so that it is destroyed last, after the store that has its database inside the
  // directory.
  testsupport::TempDir dir;
  std::unique_ptr<storage::Storage> store =
      storage::New(storage::testing::OpenMigrated(dir.Path() / "nvr.db"));
  storage::LocalFileStore files{log::Logger()};
  StoreViews views(*store);
  SegmentFiles segments(files);
  // The same views object serves as both the segment store and the schedule store.
  std::unique_ptr<capture::Capturer> cap =
      capture::New(Context(), views, segments, views, log::Logger(), capture::Config{});
  TwoSessions streamer;
  metrics::ProcHost host;
  ThreeShed shed;
  NodeCollector node(*cap, streamer, *store, host, shed, log::Logger(), std::chrono::hours(1));

  // Collected by a direct call, so the test does not wait for the one-hour interval.
  metrics::SystemMetrics sample = node.Collector().collect();
  EXPECT_EQ(sample.Streaming.ActiveSessions, 2);
  EXPECT_EQ(sample.Process.ConnectionsShed, 3);
  EXPECT_EQ(models::Json(sample)["process"]["connections_shed"], 3);

  const Time at = ParseTime("2026-03-01T10:00:00Z").value();
  metrics::SystemMetrics stored{.Timestamp = at};
  // Seven differs from the streamer's live 2, so the history check below can pass only with the
  // stored row.
  stored.Streaming.ActiveSessions = 7;
  ASSERT_TRUE(store->SaveMetrics(Context(), at, models::Json(stored).dump()));
  // The window runs from 09:59 to 10:01, around the single row saved at 10:00.
  auto history =
      node.Collector().History(at - std::chrono::minutes(1), at + std::chrono::minutes(1));
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(history->front().Streaming.ActiveSessions, 7);
}

}  // namespace
}  // namespace nvr::node
