// The node list and the remote-access switch over a real store: what the
// switch stores and does to the tunnel, what is refused through the tunnel,
// and the public URL a client is shown.

#include <gtest/gtest.h>

#include "server/internal/api/accounts/audit.h"
#include "server/internal/api/cluster/node_access.h"
#include "server/internal/api/http/middleware.h"
#include "server/internal/api/http/request_context.h"
#include "server/internal/storage/storage_testing.h"
#include "server/platform/http/recorder.h"
#include "test/support/api_testing.h"
#include "test/support/temp_dir.h"

namespace nvr::api {
namespace {

using models::Json;

TEST(TunnelToPublicURL, Cases) {
  struct Case {
    std::string relay, clusterID, want;
  };
  const Case cases[] = {
      {"wss://relay.example.com/tunnel", "c1", "https://relay.example.com/c1"},
      {"wss://relay.example.com/tunnel/", "c1", "https://relay.example.com/tunnel/c1"},
      {"wss://relay.example.com/", "c1", "https://relay.example.com/c1"},
      {"ws://relay.example.com:8080/tunnel", "", "http://relay.example.com:8080"},
      {"wss://user:pa55@relay.example.com/tunnel", "c1", "https://relay.example.com/c1"},
      {"wss://relay.example.com/a@b/tunnel", "c1", "https://relay.example.com/a@b/c1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tunnelToPublicURL(c.relay, c.clusterID), c.want) << c.relay;
  }
}

class NodeAccessRoutes : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  std::shared_ptr<storage::Pool> pool = storage::testing::OpenMigrated(dir.Path() / "nvr.db");
  std::unique_ptr<storage::Storage> db = storage::New(pool);
  std::shared_ptr<testing::MemoryLog> logs = std::make_shared<testing::MemoryLog>();
  testing::FakeCluster cluster;
  clusterService identity{"cluster-7", "secret"};
  testing::FakeTunnel tunnel{"wss://relay.example.com/tunnel"};
  testing::FakeEventBus auditEvents;
  testing::StoreAuditInserter auditRows{*db};
  Context app = Context::Background().WithCancel();
  handlers h = record();
  nodeAccessHandlers routes{h};
  auditWrapper auditor{h.log, h.nodeID, auditRows, auditEvents};

  handlers record() {
    handlers r;
    r.log = testing::LoggerTo(logs);
    r.store = db.get();
    r.cls = &cluster;
    r.cluster = &identity;
    r.appCtx = app;
    r.nodeID = cluster.NodeID();
    r.tunnel = &tunnel;
    return r;
  }

  http::ResponseRecorder get(bool relayed = false) {
    http::Request r =
        testing::MakeRequest({.method = "GET", .target = "/client-api/remote-access"});
    if (relayed) markRelayedByTunnel(r);
    http::ResponseRecorder rec;
    routes.getRemoteAccess(rec, r);
    return rec;
  }
  http::ResponseRecorder set(std::string body, bool relayed = false) {
    http::Request r = testing::MakeRequest(
        {.method = "POST", .target = "/client-api/remote-access", .body = std::move(body)});
    if (relayed) markRelayedByTunnel(r);
    setClientIdentity(r, {.UserID = models::UUID::New().String(), .Login = "admin"});
    http::ResponseRecorder rec;
    auditor.withAudit([this](http::ResponseWriter& w, http::Request& req) {
      routes.setRemoteAccess(w, req);
    })(rec, r);
    return rec;
  }
  std::string stored() { return db->GetConfig(Context(), kRemoteAccessKey).value_or("<none>"); }
};

TEST_F(NodeAccessRoutes, NodeListMarksThisNode) {
  models::Node self{.ID = cluster.NodeID(), .Name = "a", .APIAddress = "127.0.0.2:8080"};
  models::Node peer{.ID = models::UUID::New(), .Name = "b"};
  cluster.SetLiveNodes({peer, self});
  http::Request r = testing::MakeRequest({.method = "GET", .target = "/client-api/nodes"});
  http::ResponseRecorder rec;
  routes.listNodes(rec, r);
  ASSERT_EQ(rec.StatusCode(), 200);
  Json got = Json::parse(rec.BodyText());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["id"], peer.ID.String());
  EXPECT_FALSE(got[0]["is_current"].get<bool>());
  EXPECT_FALSE(got[0].contains("api_address"));
  EXPECT_EQ(got[1]["api_address"], "127.0.0.2:8080");
  EXPECT_TRUE(got[1]["is_current"].get<bool>());
  EXPECT_EQ(got[1].back(), true) << "is_current follows the node's fields";
}

TEST_F(NodeAccessRoutes, NoRelayConfigured) {
  h.tunnel = nullptr;
  ASSERT_TRUE(db->SetConfig(Context(), kRemoteAccessKey, R"({"enabled":true})"));
  http::ResponseRecorder rec = get();
  EXPECT_EQ(rec.StatusCode(), 200);
  EXPECT_EQ(rec.BodyText(),
            R"({"can_disable":true,"enabled":true,"relay_url":"","status":"not_configured"})"
            "\n");
  http::ResponseRecorder post = set(R"({"enabled":true})");
  EXPECT_EQ(post.StatusCode(), 400);
  EXPECT_EQ(post.BodyText(), "relay not configured\n");
}

TEST_F(NodeAccessRoutes, StoredSettingReads) {
  struct Case {
    std::optional<std::string> stored;
    bool want;
  };
  const Case cases[] = {{std::nullopt, false},           {R"({"enabled":true})", true},
                        {R"({"enabled":false})", false}, {"not json", false},
                        {R"({"enabled":"yes"})", false}, {"[true]", false}};
  for (const Case& c : cases) {
    if (c.stored) {
      ASSERT_TRUE(db->SetConfig(Context(), kRemoteAccessKey, *c.stored));
    }
    Json got = Json::parse(get().BodyText());
    EXPECT_EQ(got["enabled"], c.want) << c.stored.value_or("<none>");
    EXPECT_EQ(got["relay_url"], "https://relay.example.com/cluster-7");
  }
}

TEST_F(NodeAccessRoutes, SwitchOnAndOff) {
  http::ResponseRecorder on = set(R"({"enabled":true})");
  ASSERT_EQ(on.StatusCode(), 200) << on.BodyText();
  EXPECT_EQ(
      on.BodyText(),
      R"({"can_disable":true,"enabled":true,"relay_url":"https://relay.example.com/cluster-7","status":"connecting"})"
      "\n");
  EXPECT_EQ(stored(), R"({"enabled":true})");
  // The connection lives with the application, not with the request.
  EXPECT_FALSE(tunnel.StartContext().Done());
  app.Cancel();
  EXPECT_TRUE(tunnel.StartContext().Done());

  ASSERT_EQ(set(R"({"enabled":true})").StatusCode(), 200);
  EXPECT_EQ(tunnel.Status(), "connecting");

  http::ResponseRecorder off = set(R"({"enabled":false})");
  ASSERT_EQ(off.StatusCode(), 200);
  EXPECT_EQ(Json::parse(off.BodyText())["status"], "disabled");
  EXPECT_EQ(stored(), R"({"enabled":false})");

  auto rows = db->ListAuditEntries(Context(), storage::AuditFilter{});
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  for (const models::AuditEntry& e : *rows) {
    EXPECT_EQ(e.Action, "remote_access_updated");
    EXPECT_EQ(e.ResourceType, "node");
    EXPECT_EQ(e.ResourceID, cluster.NodeID().String());
  }
}

TEST_F(NodeAccessRoutes, ThroughTheTunnel) {
  tunnel.SetStatus("connected");
  ASSERT_TRUE(db->SetConfig(Context(), kRemoteAccessKey, R"({"enabled":true})"));
  EXPECT_EQ(Json::parse(get(/*relayed=*/true).BodyText())["can_disable"], false);

  http::ResponseRecorder off = set(R"({"enabled":false})", /*relayed=*/true);
  EXPECT_EQ(off.StatusCode(), 403);
  EXPECT_EQ(off.BodyText(), "remote access can only be disabled from a local connection\n");
  EXPECT_EQ(tunnel.Status(), "connected");
  EXPECT_EQ(stored(), R"({"enabled":true})");

  // A header is not the tunnel: any direct client can send one.
  http::Request r = testing::MakeRequest({.method = "GET", .target = "/client-api/remote-access"});
  r.MutableHeaders().Set("X-Forwarded-Via", "tunnel");
  http::ResponseRecorder rec;
  routes.getRemoteAccess(rec, r);
  EXPECT_EQ(Json::parse(rec.BodyText())["can_disable"], true);

  EXPECT_EQ(set(R"({"enabled":true})", /*relayed=*/true).StatusCode(), 200);
}

TEST_F(NodeAccessRoutes, RefusedBodiesAndSaveFailure) {
  for (std::string body : {"", "{", R"({"enabled":"on"})"}) {
    http::ResponseRecorder rec = set(body);
    EXPECT_EQ(rec.StatusCode(), 400) << body;
    EXPECT_EQ(rec.BodyText(), "invalid request body\n") << body;
  }
  ASSERT_TRUE(pool->Exec(Context(), "DROP TABLE node_config", {}));
  http::ResponseRecorder rec = set(R"({"enabled":true})");
  EXPECT_EQ(rec.StatusCode(), 500);
  EXPECT_EQ(rec.BodyText(), "failed to save configuration\n");
  EXPECT_EQ(tunnel.Starts(), 0);
  EXPECT_EQ(logs->WithMsg("remote access: save config").size(), 1u);
}

}  // namespace
}  // namespace nvr::api
