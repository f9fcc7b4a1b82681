#pragma once

// For tests: an API server over a real SQLite store in a temporary directory,
// with real tokens, reached in memory or on a loopback port.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/cmd/node/api_parts.h"
#include "server/internal/api/http/server.h"
#include "server/internal/auth/storage_users_test_util.h"
#include "server/internal/storage/storage_testing.h"
#include "server/platform/http/recorder.h"
#include "server/platform/net/runtime.h"
#include "test/support/api_testing.h"
#include "test/support/idle_capture_testing.h"
#include "test/support/temp_dir.h"

namespace nvr::api::testing {

inline constexpr std::string_view kClusterSecret = "cluster-secret-for-tests";
inline constexpr std::string_view kAdminPassword = "s3cret-pass";

// The parts the node builds for an API server, over a test's services, in the
// cluster "test-cluster" with `secret`.
inline std::unique_ptr<node::APIParts> NodeParts(const Context& root, const log::Logger& log,
                                                 capture::CameraScheduler& capture,
                                                 storage::Storage& db, Cluster& cluster,
                                                 clusterGossip* gossip, net::Runtime& rt,
                                                 std::string_view secret) {
  return std::make_unique<node::APIParts>(root, log,
                                          node::APIInputs{.capture = capture,
                                                          .store = db,
                                                          .cluster = cluster,
                                                          .gossip = gossip,
                                                          .runtime = rt,
                                                          .clusterID = "test-cluster",
                                                          .clusterSecret = std::string(secret)});
}

// Capture as the node's API drives it: no stream can be subscribed (as in
// IdleCaptureManager), starts, stops and purges are recorded and statuses are
// those set, as in FakeCapturer.
class TestCapture final : public IdleCaptureManager {
 public:
  nvr::Status Start(const Context& ctx, const models::Camera& cam) override {
    return fake_.Start(ctx, cam);
  }
  nvr::Status Stop(const models::UUID& id) override { return fake_.Stop(id); }
  nvr::Status PurgeCamera(const models::UUID& id) override { return fake_.PurgeCamera(id); }
  capture::CameraStatus Status(const models::UUID& id) override { return fake_.Status(id); }
  std::vector<capture::CameraStatus> StatusAll() override {
    ++statusAllCalls_;
    return fake_.StatusAll();
  }

  void SetStatus(std::vector<capture::CameraStatus> all) {
    std::lock_guard lock(setMu_);
    fake_.SetStatus(std::move(all));
  }
  // Replaces the status of one camera, or adds it.
  void PutStatus(capture::CameraStatus st) {
    std::lock_guard lock(setMu_);
    std::vector<capture::CameraStatus> all = fake_.StatusAll();
    std::erase_if(all, [&](const auto& s) { return s.CameraID == st.CameraID; });
    all.push_back(std::move(st));
    fake_.SetStatus(std::move(all));
  }
  // How often the statuses of every camera were asked for.
  int StatusAllCalls() const { return statusAllCalls_; }
  std::vector<std::string> Calls() const { return fake_.Calls(); }
  void ClearCalls() { fake_.ClearCalls(); }

 private:
  FakeCapturer fake_;
  std::mutex setMu_;  // a put reads and sets the statuses as one step
  std::atomic<int> statusAllCalls_ = 0;
};

struct TestNode;
// What a test adds to the server's parts (a file store, volumes, retention,
// ...), given the node whose store they may need, before the server is built.
using MoreDeps = std::function<void(TestNode&, ServerDeps&)>;

struct TestNode {
  testsupport::TempDir dir;
  std::shared_ptr<storage::Pool> pool = storage::testing::OpenMigrated(dir.Path() / "nvr.db");
  std::unique_ptr<storage::Storage> db = storage::New(pool);
  auth::testing::StorageUsers tokenStore{*db};
  auth::ClientService tokens{tokenStore};
  FakeCluster cluster;
  FakeMembership gossip{models::Node{.ID = cluster.NodeID(), .Status = "alive"}};
  TestCapture capture;
  FakeIncidentEngine incidents;
  std::shared_ptr<MemoryLog> logs = std::make_shared<MemoryLog>();
  net::Runtime rt{2};
  Context root = Context::Background().WithCancel();
  std::unique_ptr<node::APIParts> parts;  // outlives srv
  std::unique_ptr<Server> srv;

  explicit TestNode(std::string_view secret = kClusterSecret,
                    std::string listenAddr = "127.0.0.1:0", Streamer* streamer = nullptr,
                    timesync::ClockSync* timeSync = nullptr, const MoreDeps& more = {}) {
    parts = NodeParts(root, LoggerTo(logs), capture, *db, cluster, &gossip, rt, secret);
    ServerDeps d;
    d.Streamer = streamer;
    d.TimeSync = timeSync;
    d.Capturer = &capture;
    d.Store = db.get();
    d.Cluster = &cluster;
    d.ClientAuth = &tokens;
    d.ListenAddr = std::move(listenAddr);
    d.Runtime = &rt;
    d.Incidents = &incidents;
    d.Shared = parts->Shared();
    if (more) more(*this, d);
    srv = New(root, LoggerTo(logs), std::move(d));
  }
  explicit TestNode(const MoreDeps& more)
      : TestNode(kClusterSecret, "127.0.0.1:0", nullptr, nullptr, more) {}
  ~TestNode() {
    if (srv) srv->Stop();
    root.Cancel();
    rt.Stop();
  }

  // Through the whole chain, in memory.
  http::ResponseRecorder call(RequestSpec s) {
    http::ResponseRecorder rec;
    rec.FollowClient(s.ctx);
    http::Request r = MakeRequest(std::move(s));
    srv->Handler()(rec, r);
    return rec;
  }
  http::ResponseRecorder call(std::string method, std::string target, std::string_view token = "",
                              std::string body = "") {
    RequestSpec s{.method = std::move(method), .target = std::move(target)};
    if (!token.empty()) s.headers.Set("Authorization", "Bearer " + std::string(token));
    if (!body.empty()) {
      s.headers.Set("Content-Type", "application/json");
      s.body = std::move(body);
    }
    return call(std::move(s));
  }

  // The first administrator's access token (first setup).
  std::string setupAdmin() {
    http::ResponseRecorder rec =
        call("POST", "/client-api/auth/setup", "",
             models::Json{{"login", "admin"}, {"password", kAdminPassword}}.dump());
    EXPECT_EQ(rec.StatusCode(), 200) << rec.BodyText();
    return models::Json::parse(rec.BodyText()).value("access_token", "");
  }

  // A new account in a new group holding exactly `perms` (and seeing only the
  // cameras of `cameraGroupIDs` when there are any), logged in: its access
  // token.
  std::string userWith(std::string_view adminToken, std::string_view login,
                       const std::vector<std::string>& perms,
                       const std::vector<std::string>& cameraGroupIDs = {}) {
    models::Json group{{"name", std::string(login) + "-group"}, {"permissions", perms}};
    if (!cameraGroupIDs.empty()) group["camera_group_ids"] = cameraGroupIDs;
    http::ResponseRecorder g = call("POST", "/client-api/groups", adminToken, group.dump());
    EXPECT_EQ(g.StatusCode(), 201) << g.BodyText();
    std::string groupID = models::Json::parse(g.BodyText()).value("id", "");
    models::Json user = {{"login", login}, {"password", kAdminPassword}, {"group_id", groupID}};
    http::ResponseRecorder u = call("POST", "/client-api/client-users", adminToken, user.dump());
    EXPECT_EQ(u.StatusCode(), 201) << u.BodyText();
    http::ResponseRecorder l =
        call("POST", "/client-api/auth/login", "",
             models::Json{{"login", login}, {"password", kAdminPassword}}.dump());
    EXPECT_EQ(l.StatusCode(), 200) << l.BodyText();
    return models::Json::parse(l.BodyText()).value("access_token", "");
  }
};

}  // namespace nvr::api::testing
