#include <gtest/gtest.h>

#include <thread>

#include "server/platform/gossip/membership.h"
#include "server/platform/http/testing.h"
#include "test/support/api_server_testing.h"

namespace nvr::api {
namespace {

using models::Json;
using testing::TestNode;

// Two nodes listening on loopback: A invites B.
class ClusterEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a_.srv->Start());
    ASSERT_TRUE(b_.srv->Start());
    adminA_ = a_.setupAdmin();
    adminB_ = b_.setupAdmin();
  }
  std::string addr(TestNode& n, std::string_view host) {
    return fmt::format("{}:{}", host, n.srv->Port().value_or(0));
  }
  std::string token(TestNode& n, std::string_view admin) {
    auto rec = n.call("POST", "/client-api/cluster/join-token", admin);
    EXPECT_EQ(rec.StatusCode(), 200) << rec.BodyText();
    Json j = Json::parse(rec.BodyText());
    EXPECT_TRUE(j.contains("expires_at"));
    return j.value("token", "");
  }
  http::ResponseRecorder addNode(std::string address, std::string joinToken) {
    return a_.call("POST", "/client-api/cluster/add-node", adminA_,
                   Json{{"address", address}, {"join_token", joinToken}}.dump());
  }
  std::string config(TestNode& n, std::string_view key) {
    return n.db->GetConfig(Context(), key).value_or("<unset>");
  }
  std::vector<std::string> auditActions(TestNode& n) {
    auto rows = n.db->ListAuditEntries(Context(), storage::AuditFilter{});
    std::vector<std::string> out;
    for (const models::AuditEntry& e : rows.value_or(std::vector<models::AuditEntry>{}))
      out.push_back(e.Action + " " + e.Details);
    return out;
  }

  TestNode a_;
  TestNode b_{"secret-of-b", "127.0.0.2:0"};
  std::string adminA_, adminB_;
};

TEST_F(ClusterEndpointsTest, AddNodeWithATokenHandsOverTheClusterIdentity) {
  a_.gossip.SetLocalGossipAddr("127.0.0.1:27946");
  std::string t = token(b_, adminB_);
  auto rec = addNode(addr(b_, "127.0.0.2"), t);
  ASSERT_EQ(rec.StatusCode(), 200) << rec.BodyText();
  EXPECT_EQ(Json::parse(rec.BodyText()), (Json{{"status", "ok"}}));

  EXPECT_EQ(config(b_, "cluster_id"), "test-cluster");
  EXPECT_EQ(config(b_, "cluster_secret"), testing::kClusterSecret);
  EXPECT_EQ(config(b_, "gossip_peers"), R"(["127.0.0.1:27946"])");
  EXPECT_EQ(b_.gossip.Secrets(), std::vector<std::string>{std::string(testing::kClusterSecret)});
  EXPECT_EQ(b_.gossip.Joins(), (std::vector<std::vector<std::string>>{{"127.0.0.1:27946"}}));
  // B now checks node-to-node requests against the cluster's secret.
  testing::RequestSpec req{.target = "/internal/sync/seq"};
  req.headers.Set("X-Cluster-Secret", std::string(testing::kClusterSecret));
  auto seq = b_.call(std::move(req));
  EXPECT_EQ(seq.StatusCode(), 200) << seq.BodyText();

  EXPECT_TRUE(std::ranges::count(
      auditActions(a_),
      std::string("cluster_node_added {\"address\":\"") + addr(b_, "127.0.0.2") + "\"}"));
  EXPECT_TRUE(std::ranges::count(auditActions(b_), "cluster_join_token_created {}"));

  // The token was used up.
  auto again = addNode(addr(b_, "127.0.0.2"), t);
  EXPECT_EQ(again.StatusCode(), 403);
  EXPECT_EQ(again.BodyText(), "invalid join token\n");
}

TEST_F(ClusterEndpointsTest, AddNodeRefusals) {
  std::string target = addr(b_, "127.0.0.2");
  // A target that refuses with the join request it was sent, secret and all.
  http::testing::TestServer echo([](http::ResponseWriter& w, http::Request& r) {
    if (r.Path() == "/health") return (void)http::WriteString(w, R"({"app":"nvr"})");
    http::WriteError(w, http::ReadAll(r.Body(), 1 << 20).value_or(""), 400);
  });
  // Whose health answer, copied member by member, would overflow the stack.
  http::testing::TestServer deepHealth([](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    (void)http::WriteString(
        w, R"({"app":)" + std::string(30'000, '[') + std::string(30'000, ']') + "}");
  });
  struct tc {
    std::string name;
    std::function<void()> setup;
    std::string address;
    bool withToken;
    int status;
    std::string body;
  };
  std::vector<tc> cases{
      {"no address", [] {}, "", true, 400, "address is required\n"},
      {"not host:port", [] {}, "127.0.0.2/x", true, 400, "invalid address: missing port\n"},
      {"bad port", [] {}, "127.0.0.2:99999", true, 400, "invalid address: bad port\n"},
      {"no token", [] {}, target, false, 403, "invalid join token\n"},
      {"target in a cluster",
       [&] {
         b_.gossip.SetLiveNodes({{.ID = b_.cluster.NodeID()}, {.ID = models::UUID::New()}});
       },
       target, true, 409, "node is already in a cluster\n"},
      {"target already a member here",
       [&] {
         b_.gossip.SetLiveNodes({{.ID = b_.cluster.NodeID()}});
         a_.gossip.SetLiveNodes({{.ID = a_.cluster.NodeID()}, {.ID = b_.cluster.NodeID()}});
       },
       target, true, 409, "node is already in this cluster\n"},
      {"unreachable", [] {}, "127.0.0.3:1", true, 502, "internal error\n"},
      {"a refusal that echoes the secret", [] {}, fmt::format("127.0.0.1:{}", echo.Port()), true,
       400, "join rejected with status 400\n"},
      {"health nested thirty thousand levels", [] {},
       fmt::format("127.0.0.1:{}", deepHealth.Port()), true, 400,
       "target is not an NVR node\n"},
  };
  for (const tc& c : cases) {
    c.setup();
    auto rec = addNode(c.address, c.withToken ? token(b_, adminB_) : "");
    EXPECT_EQ(rec.StatusCode(), c.status) << c.name;
    EXPECT_EQ(rec.BodyText(), c.body) << c.name;
  }
  EXPECT_TRUE(b_.gossip.Joins().empty());
  EXPECT_EQ(config(b_, "cluster_secret"), "<unset>");
}

TEST_F(ClusterEndpointsTest, JoinRouteChecksItsBody) {
  struct tc {
    std::string name;
    std::string body;
    int status;
    std::string reply;
    std::optional<Error> joinError = std::nullopt;
  };
  std::string t1 = token(b_, adminB_);
  std::string t2 = token(b_, adminB_);
  std::string t3 = token(b_, adminB_);
  auto joinOf = [](const std::string& joinToken) {
    return Json{{"cluster_id", "c"},
                {"cluster_secret", "s"},
                {"gossip_peer", "127.0.0.1:1"},
                {"join_token", joinToken}}
        .dump();
  };
  std::vector<tc> cases{
      {"not JSON", "{", 400, "invalid request\n"},
      {"over 64 KiB", Json{{"cluster_id", std::string(70 << 10, 'x')}}.dump(), 400,
       "invalid request\n"},
      {"empty gossip peer",
       Json{{"cluster_id", "c"}, {"cluster_secret", "s"}, {"gossip_peer", ""}, {"join_token", t1}}
           .dump(),
       400, "cluster_id, cluster_secret, and gossip_peer are required\n"},
      {"gossip join fails", joinOf(t2), 500, "internal error\n",
       Error("failed to join any peer: 127.0.0.1:1: connection refused")},
      // The refusal names what to change and where; the join completes at
      // the restart that follows.
      {"the node's name is taken", joinOf(t3), 409,
       "node name \"node-1\" is taken in the cluster; set NVR_NODE_NAME to a name unique in the "
       "cluster and restart the joining node: it completes the join by itself\n",
       Error::Wrapping("failed to join any peer: 127.0.0.1:1: duplicate node name \"node-1\"",
                       gossip::ErrNameTaken)},
  };
  for (const tc& c : cases) {
    b_.gossip.SetJoinError(c.joinError);
    testing::RequestSpec req{.method = "POST", .target = "/internal/cluster/join"};
    req.headers.Set("Content-Type", "application/json");
    req.body = c.body;
    auto rec = b_.call(std::move(req));
    EXPECT_EQ(rec.StatusCode(), c.status) << c.name;
    EXPECT_EQ(rec.BodyText(), c.reply) << c.name;
  }
  // The failed gossip join leaves the identity switched; the node joins the
  // stored peer at its next start.
  EXPECT_EQ(config(b_, "cluster_id"), "c");
  EXPECT_EQ(config(b_, "gossip_peers"), R"(["127.0.0.1:1"])");
}

TEST_F(ClusterEndpointsTest, RemoveNodeMakesItLeaveWithAFreshIdentity) {
  // B shares A's secret (as after a join).
  TestNode c{testing::kClusterSecret, "127.0.0.2:0"};
  ASSERT_TRUE(c.srv->Start());
  std::string target = addr(c, "127.0.0.2");
  auto rec = a_.call("POST", "/client-api/cluster/remove-node", adminA_,
                     Json{{"node_id", ""}, {"address", target}}.dump());
  ASSERT_EQ(rec.StatusCode(), 200) << rec.BodyText();

  std::string id = config(c, "cluster_id"), secret = config(c, "cluster_secret");
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ((id + secret).find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
  EXPECT_EQ(config(c, "gossip_peers"), "");
  EXPECT_EQ(Json::parse(c.call("GET", "/health").BodyText())["cluster_id"], id);
  EXPECT_EQ(c.gossip.Secrets(), std::vector<std::string>{secret});
  for (int i = 0; i < 500 && c.gossip.Stops() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(c.gossip.Stops(), 1);
  EXPECT_TRUE(std::ranges::count(
      auditActions(a_), std::string("cluster_node_removed {\"address\":\"") + target + "\"}"));

  // Asked again, the node refuses A's secret now: A passes the refusal on.
  rec =
      a_.call("POST", "/client-api/cluster/remove-node", adminA_, Json{{"address", target}}.dump());
  EXPECT_EQ(rec.StatusCode(), 403);
  EXPECT_EQ(rec.BodyText(), "forbidden\n");

  // An unreachable node: 200 and a warning.
  rec = a_.call("POST", "/client-api/cluster/remove-node", adminA_,
                Json{{"address", "127.0.0.3:1"}}.dump());
  EXPECT_EQ(rec.StatusCode(), 200);
  EXPECT_EQ(a_.logs->WithMsg("leave request failed, node may be offline").size(), 1u);
}

TEST_F(ClusterEndpointsTest, ClusterInfoListsTheLiveNodes) {
  a_.cluster.SetLiveNodes({{.ID = a_.cluster.NodeID(),
                            .Address = "127.0.0.2:7946",
                            .Name = "node-1",
                            .Status = "alive",
                            .LastSeen = ParseTime("2026-03-01T10:00:00Z").value(),
                            .APIAddress = "http://127.0.0.2:8080"}});
  auto rec = a_.call("GET", "/client-api/cluster", adminA_);
  ASSERT_EQ(rec.StatusCode(), 200);
  // Only the reply's own keys are sorted: a node is written as every node is.
  EXPECT_EQ(rec.BodyText(), R"({"cluster_id":"test-cluster","node_count":1,"nodes":[{"id":")" +
                                a_.cluster.NodeID().String() +
                                R"(","address":"127.0.0.2:7946","name":"node-1","status":"alive",)"
                                R"("last_seen":"2026-03-01T10:00:00Z",)"
                                R"("api_address":"http://127.0.0.2:8080"}]})"
                                "\n");
}

}  // namespace
}  // namespace nvr::api
