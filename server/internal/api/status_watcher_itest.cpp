/*
 * Checks the status key against hand-written keys, and the event writer against a migrated
 * database in a temporary directory. The first test also reads the state back from each key, so
 * both functions must agree on the separator. The second sends four states through the writer,
 * then reads the rows back and compares type, message, node and time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "server/internal/api/api_testing.h"
#include "server/internal/api/status_watcher.h"
#include "server/internal/storage/storage_testing.h"
#include "server/internal/storage/store.h"
#include "test/support/temp_dir.h"

namespace nvr::api {
namespace {

using models::UUID;

const UUID kNode = *UUID::Parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
const UUID kCam = *UUID::Parse("11111111-2222-4333-8444-555555555555");

TEST(StatusSnapshot, KeysAndStates) {
  struct Case {
    capture::CameraStatus status;
    std::string key;
  };
  // The second case has a camera-level error that must not show in the key, while the stream's
  // "401" must.
  const std::vector<Case> cases = {
      {{.State = "recording", .Streams = {{.State = "recording"}}}, "recording|recording"},
      {{.State = "error", .Error = "camera-level", .Streams = {{.State = "error", .Error = "401"}}},
       "error|error:401"},
      {{.State = "connecting"}, "connecting"},
      {{.State = "recording", .Streams = {{.State = "recording"}, {.State = "connecting"}}},
       "recording|recording|connecting"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusSnapshot(c.status), c.key);
    EXPECT_EQ(snapshotState(c.key), c.status.State) << c.key;
  }
}

TEST(RecordCameraStateEvent, WritesOnlineErrorOfflineAndNothingElse) {
  testsupport::TempDir dir("nvr-status");
  auto pool = storage::testing::OpenMigrated(dir.Path() / "nvr.db");
  ASSERT_TRUE(pool);
  storage::store st(pool);
  auto sink = std::make_shared<testing::MemoryLog>();
  FakeClock clock;
  // A row written for "connecting" would show up as a fourth entry in the comparison below.
  for (std::string_view state : {"recording", "connecting", "error", "offline"}) {
    recordCameraStateEvent(Context(), st, testing::LoggerTo(sink), clock, kNode, state,
                           state == "error" ? "401" : "", kCam);
  }
  auto evs = st.ListCameraEvents(Context(), kCam, 0, "", 10);
  ASSERT_TRUE(evs) << evs.error();
  std::vector<std::string> got;
  for (const models::CameraEvent& e : *evs) {
    EXPECT_EQ(e.NodeID, kNode);
    EXPECT_EQ(e.CreatedAt, clock.Now());
    got.push_back(e.EventType + (e.Message.empty() ? "" : ":" + e.Message));
  }
  // The rows share one CreatedAt, so their listing order is not compared.
  std::ranges::sort(got);
  EXPECT_EQ(got, (std::vector<std::string>{"error:401", "offline", "online"}));
  // recordCameraStateEvent returns nothing, so a failed insert would show in the log.
  EXPECT_TRUE(sink->WithMsg("insert camera state event").empty());
}

}  // namespace
}  // namespace nvr::api
