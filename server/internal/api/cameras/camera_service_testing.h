#pragma once

// The camera service over a real SQLite store, with the real event bus, fake
// gossip, pushes, capture and cluster: what the camera tests share.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/internal/api/cameras/camera_service.h"
#include "server/internal/api/push/event_bus.h"
#include "server/internal/storage/storage.h"
#include "server/internal/storage/storage_testing.h"
#include "server/pkg/models/event_log.h"
#include "test/support/api_testing.h"
#include "test/support/temp_dir.h"

namespace nvr::api::testing {

// The camera table of a real store whose writes with events can be made to
// fail, as a broken disk would.
class FailingCameraStore final : public storage::CameraStore {
 public:
  explicit FailingCameraStore(storage::CameraStore& s) : s_(s) {}
  bool failWrites = false;

  // storage::CameraStore
  nvr::Status CreateCamera(const Context& ctx, models::Camera& c) override {
    return s_.CreateCamera(ctx, c);
  }
  nvr::Status CreateCameraWithEvent(const Context& ctx, models::Camera& c,
                                    models::ClusterEvent& ev) override {
    if (failWrites) return Fail("disk I/O error");
    return s_.CreateCameraWithEvent(ctx, c, ev);
  }
  nvr::Status DeleteCamera(const Context& ctx, const models::UUID& id) override {
    return s_.DeleteCamera(ctx, id);
  }
  nvr::Status DeleteCameraWithEvent(const Context& ctx, const models::UUID& id,
                                    models::ClusterEvent& ev) override {
    if (failWrites) return Fail("disk I/O error");
    return s_.DeleteCameraWithEvent(ctx, id, ev);
  }
  Result<models::Camera> GetCamera(const Context& ctx, const models::UUID& id) override {
    return s_.GetCamera(ctx, id);
  }
  Result<storage::MaybeList<models::Camera>> ListCameras(const Context& ctx) override {
    return s_.ListCameras(ctx);
  }
  nvr::Status UpdateCamera(const Context& ctx, models::Camera& c) override {
    return s_.UpdateCamera(ctx, c);
  }
  nvr::Status UpdateCameraAssignment(const Context& ctx, const models::UUID& cameraID,
                                     const models::UUID& nodeID, Time updatedAt) override {
    return s_.UpdateCameraAssignment(ctx, cameraID, nodeID, updatedAt);
  }
  nvr::Status UpdateCameraWithEvent(const Context& ctx, models::Camera& c,
                                    models::ClusterEvent& ev) override {
    if (failWrites) return Fail("disk I/O error");
    return s_.UpdateCameraWithEvent(ctx, c, ev);
  }
  nvr::Status UpdateTimeSyncStatus(const Context& ctx, const models::UUID& cameraID, Time syncedAt,
                                   int64_t driftMs) override {
    return s_.UpdateTimeSyncStatus(ctx, cameraID, syncedAt, driftMs);
  }
  nvr::Status UpsertCamera(const Context& ctx, models::Camera& c) override {
    return s_.UpsertCamera(ctx, c);
  }

 private:
  storage::CameraStore& s_;
};

// A camera with main rtsp://10.0.0.5/main (user "u", password "p") and sub
// rtsp://10.0.0.5/sub.
inline cameraCreate TwoStreamCamera(std::string name, bool enabled = true) {
  return {.Name = std::move(name),
          .Enabled = enabled,
          .Streams = {{.URL = "rtsp://10.0.0.5/main",
                       .Role = "main",
                       .Width = 1920,
                       .Height = 1080,
                       .Username = "u",
                       .Password = "p"},
                      {.URL = "rtsp://10.0.0.5/sub", .Role = "sub"}}};
}

class CameraFixture : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  std::shared_ptr<storage::Pool> pool = storage::testing::OpenMigrated(dir.Path() / "nvr.db");
  std::unique_ptr<storage::Storage> db = storage::New(pool);
  FailingCameraStore cameraStore{*db};
  models::UUID nodeID = models::UUID::New();
  models::UUID otherNode = models::UUID::New();
  std::shared_ptr<MemoryLog> logs = std::make_shared<MemoryLog>();
  log::Logger log = LoggerTo(logs);
  FakeGossip gossip;
  FakeClientPush ws;
  FakeCameraGroups cameraGroups;
  eventBus eb{nodeID, *db, gossip, ws, cameraGroups, log};
  FakeCapturer cap;
  FakeCameraAssigner cls{nodeID, nodeID};
  Context appCtx;
  cameraService svc{cameraStore, cap, cls, eb, ws, appCtx, log};
  Context ctx;

  // An enabled camera recorded here (TwoStreamCamera). Calls and pushes so
  // far are forgotten.
  models::Camera stored(std::string name = "cam", bool enabled = true) {
    Result<models::Camera> c = svc.Create(ctx, TwoStreamCamera(std::move(name), enabled));
    EXPECT_TRUE(c) << c.error();
    cap.ClearCalls();
    return c ? *c : models::Camera{};
  }

  models::CameraGroup storedGroup(std::string name, std::vector<models::UUID> members = {}) {
    models::CameraGroup g{.ID = models::UUID::New(),
                          .Name = std::move(name),
                          .Schedule = {.Mode = "always"},
                          .CameraIDs = std::move(members),
                          .CreatedAt = ParseTime("2025-01-01T00:00:00Z").value()};
    g.UpdatedAt = g.CreatedAt;
    EXPECT_TRUE(db->CreateCameraGroup(ctx, g));
    return g;
  }

  // The local event log, oldest first.
  std::vector<models::ClusterEvent> events() {
    auto evs = db->ListEventsSince(ctx, 0, 1000);
    EXPECT_TRUE(evs) << evs.error();
    return evs && *evs ? **evs : std::vector<models::ClusterEvent>{};
  }

  std::string id(const models::Camera& c) const { return c.ID.String(); }
};

}  // namespace nvr::api::testing
