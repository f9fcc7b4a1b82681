// The status watcher's camera states into the engine over a real store: the
// watcher hands over the camera as stored, so a camera disabled or moved to
// another node stops without an outage incident.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/internal/api/push/status_watcher.h"
#include "server/internal/incident/engine.h"
#include "server/internal/storage/storage_testing.h"
#include "test/support/api_testing.h"
#include "test/support/temp_dir.h"

namespace nvr::incident {
namespace {

using api::testing::OneStreamStatus;
using models::Camera;
using models::UUID;

TEST(WatcherToEngine, OnlyCamerasRecordingHereHaveOutages) {
  testsupport::TempDir dir;
  auto db = storage::New(storage::testing::OpenMigrated(dir.Path() / "nvr.db"));
  const UUID here = UUID::New(), elsewhere = UUID::New();
  for (const UUID& n : {here, elsewhere}) {
    ASSERT_TRUE(db->UpsertNode(Context(), {.ID = n, .Name = n.String(), .Status = "online"}));
  }
  Camera live{.ID = UUID::New(), .Name = "live", .AssignedNodeID = here, .Enabled = true};
  Camera off{.ID = UUID::New(), .Name = "off", .AssignedNodeID = here, .Enabled = false};
  Camera moved{.ID = UUID::New(), .Name = "moved", .AssignedNodeID = elsewhere, .Enabled = true};
  for (Camera* c : {&live, &off, &moved}) ASSERT_TRUE(db->CreateCamera(Context(), *c));

  auto logs = std::make_shared<api::testing::MemoryLog>();
  auto engine = New(*db, 1, api::testing::LoggerTo(logs), here);
  engine->Start(Context());
  api::testing::FakeCameraStatus capture;
  api::testing::FakeClientPush push;
  FakeClock clock;
  api::cameraStatusWatcher watcher({.capture = &capture,
                                    .cameras = db.get(),
                                    .cameraGroups = db.get(),
                                    .cameraEvents = db.get(),
                                    .clients = &push,
                                    .incidents = engine.get(),
                                    .nodeID = here,
                                    .log = api::testing::LoggerTo(logs),
                                    .clock = &clock});
  auto waitForSleeps = [&](size_t n) {
    for (int i = 0; i < 6000 && clock.Sleeps().size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(clock.Sleeps().size(), n) << "the watcher is not waiting for its next tick";
  };
  auto statuses = [&](std::string_view state) {
    capture.Set({OneStreamStatus(live.ID, std::string(state)),
                 OneStreamStatus(off.ID, std::string(state)),
                 OneStreamStatus(moved.ID, std::string(state))});
  };
  // One pass over the cameras in `state`.
  auto tick = [&](std::string_view state) {
    statuses(state);
    const size_t n = clock.Sleeps().size();
    clock.Advance(api::kStatusWatchInterval);
    waitForSleeps(n + 1);
  };
  watcher.Start(Context());
  waitForSleeps(1);
  // The first pass learns the states; the changes count after it.
  tick("recording");
  tick("offline");
  tick("recording");

  // The queue keeps arrival order: once the live camera's outage is resolved,
  // the others' changes were handled too.
  std::vector<models::Incident> all;
  for (int i = 0; i < 6000; ++i) {
    auto l = db->ListIncidents(Context(), {.Statuses = {"resolved"}});
    ASSERT_TRUE(l) << l.error();
    if (!l->empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  watcher.Stop();
  engine->Stop();
  auto l = db->ListIncidents(Context(), {});
  ASSERT_TRUE(l) << l.error();
  ASSERT_EQ(l->size(), 1u) << fmt::format("{}", fmt::join(logs->Lines(), ""));
  EXPECT_EQ(l->front().CameraID, live.ID);
  EXPECT_EQ(l->front().Status, "resolved");
  EXPECT_EQ(l->front().Resolution, "auto: камера снова на связи");
}

}  // namespace
}  // namespace nvr::incident
