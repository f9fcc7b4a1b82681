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

// The refusal of an address that is not the node's API address says which
// forms are taken.
std::string badAddress(std::string_view why) {
  return fmt::format(
      "invalid address: {}; want the node's API address as host:port or http://host:port\n", why);
}

// The address as README's NVR_API_ADDRESS writes it is taken as well as
// host:port.
TEST_F(ClusterEndpointsTest, AddNodeTakesTheAPIAddressInEitherForm) {
  const std::string target = addr(b_, "127.0.0.2");
  for (const std::string& form : {target, "http://" + target, "http://" + target + "/"}) {
    auto rec = addNode(form, token(b_, adminB_));
    EXPECT_EQ(rec.StatusCode(), 200) << form << ": " << rec.BodyText();
  }
  EXPECT_EQ(b_.gossip.Joins().size(), 3u);
}

TEST_F(ClusterEndpointsTest, AddNodeRefusals) {
  std::string target = addr(b_, "127.0.0.2");
  // A target that refuses with the join request it was sent, secret and all.
  http::testing::TestServer echo([](http::ResponseWriter& w, http::Request& r) {
    if (r.Path() == "/health") return (void)http::WriteString(w, R"({"app":"nvr"})");
    http::WriteError(w, http::ReadAll(r.Body(), 1 << 20).value_or(""), 400);
  });
  // Whose health answer holds "app" nested deeper than a copy of it would
  // find stack for: read, never copied.
  http::testing::TestServer deepHealth([](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    (void)http::WriteString(
        w, R"({"app":)" + std::string(30'000, '[') + std::string(30'000, ']') + "}");
  });
  // An NVR node's health answer, but longer than any such answer is: what
  // follows is not read, and the target not joined.
  http::testing::TestServer bigHealth([](http::ResponseWriter& w, http::Request& r) {
    if (r.Path() != "/health") return (void)http::WriteString(w, R"({"status":"ok"})");
    (void)http::WriteString(
        w, models::Json{{"app", "nvr"}, {"pad", std::string(64 << 10, 'x')}}.dump());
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
      {"not host:port", [] {}, "127.0.0.2/x", true, 400, badAddress("missing port")},
      {"bad port", [] {}, "127.0.0.2:99999", true, 400, badAddress("bad port")},
      {"https", [] {}, "https://" + target, true, 400, badAddress("bad host")},
      {"http without a port", [] {}, "http://127.0.0.2", true, 400, badAddress("missing port")},
      {"a path after the port", [] {}, "http://" + target + "/api", true, 400,
       badAddress("bad port")},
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
      {"health past 64 KiB", [] {}, fmt::format("127.0.0.1:{}", bigHealth.Port()), true, 400,
       "target is not an NVR node\n"},
      {"health nested thirty thousand levels", [] {},
       fmt::format("127.0.0.1:{}", deepHealth.Port()), true, 400, "target is not an NVR node\n"},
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
  EXPECT_EQ(Json::parse(rec.BodyText()), (Json{{"restart_required", true}, {"status", "ok"}}));

  std::string id = config(c, "cluster_id"), secret = config(c, "cluster_secret");
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ((id + secret).find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
  EXPECT_EQ(config(c, "gossip_peers"), "");
  EXPECT_EQ(Json::parse(c.call("GET", "/health").BodyText())["cluster_id"], id);
  for (int i = 0; i < 500 && c.gossip.Calls().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The leave goes out under the key the members hold; the new one after it.
  EXPECT_EQ(c.gossip.Calls(), (std::vector<std::string>{"stop", "switch secret " + secret}));
  EXPECT_TRUE(std::ranges::count(
      auditActions(a_), std::string("cluster_node_removed {\"address\":\"") + target + "\"}"));

  // Invited again before its restart, the node refuses, stores nothing and
  // its token stays unused.
  rec = addNode(target, token(c, c.setupAdmin()));
  EXPECT_EQ(rec.StatusCode(), 409);
  EXPECT_EQ(rec.BodyText(),
            "node left its cluster and is out of the gossip membership until it restarts; restart "
            "it, then create a join token there and add it again\n");
  EXPECT_EQ(config(c, "cluster_id"), id);
  EXPECT_EQ(config(c, "cluster_secret"), secret);
  EXPECT_TRUE(c.gossip.Joins().empty());

  // Removing again, and removing a node that cannot be told: the reply says
  // what happened, in the same fields.
  struct tc {
    std::string name;
    std::string address;
    int status;
    std::string body;
  };
  std::vector<tc> cases{
      // The node refuses A's secret now: A passes the refusal on.
      {"already left", target, 403, "forbidden\n"},
      {"switched off", "127.0.0.3:1", 502,
       Json{{"error",
             "node at 127.0.0.3:1 could not be told to leave (Post "
             "\"http://127.0.0.3:1/internal/cluster/leave\": dial tcp 127.0.0.3:1: connection "
             "refused); it is still a member and rejoins with this cluster's secret when it runs: "
             "start it, then remove it again"},
            {"restart_required", false},
            {"status", "unreachable"}}
               .dump() +
           "\n"},
  };
  for (const tc& k : cases) {
    rec = a_.call("POST", "/client-api/cluster/remove-node", adminA_,
                  Json{{"address", k.address}}.dump());
    EXPECT_EQ(rec.StatusCode(), k.status) << k.name;
    EXPECT_EQ(rec.BodyText(), k.body) << k.name;
  }
  EXPECT_EQ(a_.logs->WithMsg("leave request failed, node may be offline").size(), 1u);
  EXPECT_EQ(a_.logs->WithMsg("node removed from cluster").size(), 1u);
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
