// Three nodes in one process, each with its own database, gossip node and API
// server on 127.0.0.1, .2 and .3: joined through the client routes with join
// tokens, they agree on owners and end with the same groups and users.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "server/cmd/node/api_parts.h"
#include "server/cmd/node/gossip_cluster.h"
#include "server/internal/api/http/server.h"
#include "server/internal/auth/storage_users_test_util.h"
#include "server/internal/cluster/node.h"
#include "server/internal/storage/storage_testing.h"
#include "server/platform/http/client.h"
#include "test/support/api_testing.h"
#include "test/support/eventually.h"
#include "test/support/idle_capture_testing.h"
#include "test/support/temp_dir.h"

namespace nvr::node {
namespace {

using namespace std::chrono_literals;
using models::Json;

// All three nodes use the same two ports; only their loopback addresses differ, so nothing else on
// those addresses may hold either port while the test runs.
constexpr int kGossipPort = 27970;
constexpr int kAPIPort = 27971;

// One complete node. Its secret and cluster ID differ from those of the others, so the nodes share
// nothing beforehand and have to come together through the join routes.
struct clusterNode {
  clusterNode(int n, const std::filesystem::path& dir, net::Runtime& rt)
      : host(fmt::format("127.0.0.{}", n)),
        pool(storage::testing::OpenMigrated(dir / fmt::format("node{}.db", n))),
        db(storage::New(pool)),
        secret(fmt::format("secret-of-node-{}", n)),
        gossipNode(cluster::Config{.NodeID = models::UUID::New(),
                                   .NodeName = fmt::format("node-{}", n),
                                   .BindAddr = host,
                                   .BindPort = kGossipPort,
                                   .AntiEntropyInterval =
                                       std::chrono::hours(1),  // notices drive the pulls
                                   .SyncPort = kAPIPort,
                                   .APIAddress = fmt::format("http://{}:{}", host, kAPIPort),
                                   .ClusterSecret = secret},
                   *db, capture, api::testing::LoggerTo(logs), rt),
        adapter(gossipNode),
        parts(root, api::testing::LoggerTo(logs),
              APIInputs{.capture = capture,
                        .store = *db,
                        .cluster = adapter,
                        .gossip = &adapter,
                        .runtime = rt,
                        .clusterID = fmt::format("cluster-{}", n),
                        .clusterSecret = secret}) {
    // The server gets the same store, cluster adapter and runtime that `parts` was built with, so
    // a write through a client route and the gossip node's work meet in one database.
    api::ServerDeps d;
    d.Capturer = &capture;
    d.Store = db.get();
    d.Cluster = &adapter;
    d.ClientAuth = &tokens;
    d.ListenAddr = fmt::format("{}:{}", host, kAPIPort);
    d.Runtime = &rt;
    d.Incidents = &incidents;
    d.Shared = parts.Shared();
    srv = api::New(root, api::testing::LoggerTo(logs), std::move(d));
  }
  // The server stops first, while the gossip node and the store its handlers use still exist. Then
  // the root context that both were given is cancelled, and gossip stops last.
  ~clusterNode() {
    srv->Stop();
    root.Cancel();
    gossipNode.Stop();
  }

  // The API server listens before gossip starts, because the gossip config names the API port as
  // its sync port and peers may turn to it as soon as they know this node. Joining an empty list
  // contacts no configured peer; the test links the nodes later.
  Status start() {
    if (Status st = srv->Start(); !st) return st;
    if (Status st = gossipNode.Start(root); !st) return st;
    return gossipNode.Join({});
  }

  // Members are built in this order, whatever the initializer list says, and destroyed in reverse.
  // The gossip node takes `db`, `capture` and `logs`, and `parts` takes `adapter` and `root`, so
  // each of those has to stay above its user.
  std::string host;
  std::shared_ptr<storage::Pool> pool;
  std::unique_ptr<storage::Storage> db;
  std::string secret;
  auth::testing::StorageUsers tokenStore{*db};
  auth::ClientService tokens{tokenStore};
  api::testing::IdleCaptureManager capture;
  api::testing::FakeIncidentEngine incidents;
  std::shared_ptr<api::testing::MemoryLog> logs = std::make_shared<api::testing::MemoryLog>();
  cluster::Node gossipNode;
  GossipCluster adapter;
  Context root = Context::Background().WithCancel();
  APIParts parts;  // outlives srv
  std::unique_ptr<api::Server> srv;
};

// The limits of 60 s and 50 ms serve every wait in this test. A minute is far below the hour
// between anti-entropy rounds, so a change that arrives in time was not brought by the periodic
// sync.
template <class F>
bool eventually(F f) {
  return testsupport::Eventually(f, 60s, 50ms);
}

class ThreeNodes : public ::testing::Test {
 protected:
  // Starts the nodes one by one and creates the administrator on node 1 only. A failed assertion
  // here keeps the test body from running, so the body may rely on three started nodes and a
  // token.
  void SetUp() override {
    for (int n = 1; n <= 3; ++n) {
      nodes_.push_back(std::make_unique<clusterNode>(n, dir_.Path(), rt_));
      Status st = nodes_.back()->start();
      ASSERT_TRUE(st) << "ports " << kGossipPort << "/" << kAPIPort << " on 127.0.0." << n << ": "
                      << st.error().Message();
    }
    admin_ =
        post(1, "/client-api/auth/setup", "", Json{{"login", "admin"}, {"password", "s3cret-pass"}})
            .value("access_token", "");
    ASSERT_FALSE(admin_.empty());
  }

  // A client request over the node's real listener.
  Json post(int n, std::string path, std::string_view token, const Json& body, int want = 200) {
    http::ClientRequest req{.method = "POST",
                            .url = fmt::format("http://127.0.0.{}:{}{}", n, kAPIPort, path)};
    // The body is serialized first because its size has to be read before the string is moved into
    // the request.
    std::string text = body.dump();
    req.headers.Set("Content-Type", "application/json");
    if (!token.empty()) req.headers.Set("Authorization", fmt::format("Bearer {}", token));
    req.length = text.size();
    req.body = std::make_shared<http::StringBody>(std::move(text));
    auto resp = client_.Do(Context::Background().WithTimeout(30s), std::move(req));
    // Failures are recorded without ending the test, since gtest's fatal assertions cannot be used
    // in a function that returns a value; callers get a null value back.
    if (!resp) {
      ADD_FAILURE() << path << ": " << resp.error().Message();
      return Json();
    }
    // Reads at most 1 MiB. A failed read becomes an empty text, so the status is still checked and
    // reported below.
    std::string reply = resp->ReadAll(1 << 20).value_or("");
    EXPECT_EQ(resp->StatusCode(), want) << path << ": " << reply;
    // With exceptions switched off, a reply that is not JSON gives a discarded value instead of
    // throwing from the parser.
    return Json::parse(reply, nullptr, false);
  }

  // Node n's own administrator: the first setup on a node that joined
  // nothing yet, else the cluster's.
  std::string adminOf(int n) {
    // SetUp has already done node 1's setup, so its token is reused and not requested again.
    if (n == 1) return admin_;
    return post(n, "/client-api/auth/setup", "",
                Json{{"login", fmt::format("admin{}", n)}, {"password", "s3cret-pass"}})
        .value("access_token", "");
  }

  // Declared before `nodes_` and therefore destroyed after them: the directory holds the nodes'
  // databases, and the runtime below serves the nodes and the client.
  testsupport::TempDir dir_;
  net::Runtime rt_{4};
  http::Client client_{rt_, http::ClientOptions{.timeout = 30s}};
  std::vector<std::unique_ptr<clusterNode>> nodes_;
  std::string admin_;
};

TEST_F(ThreeNodes, JoinWithTokensReplicateAndDropAStoppedNode) {
  // Holds node n's token at index n - 1, so admins[1] below belongs to node 2.
  std::vector<std::string> admins{admin_};
  for (int n = 2; n <= 3; ++n) {
    admins.push_back(adminOf(n));
    // The joining node issues the token, under its own administrator, and node 1 then presents it
    // to that node's address. This has to come before the join, while node n still has its
    // separate login.
    std::string token =
        post(n, "/client-api/cluster/join-token", admins.back(), Json::object()).value("token", "");
    post(1, "/client-api/cluster/add-node", admin_,
         Json{{"address", fmt::format("127.0.0.{}:{}", n, kAPIPort)}, {"join_token", token}});
  }
  // A node counts itself among the live ones, hence 3. Ownership is compared only after every node
  // sees all three, as differing member lists could give differing owners.
  for (auto& node : nodes_)
    ASSERT_TRUE(eventually([&] { return node->gossipNode.LiveNodes().size() == 3; })) << node->host;
  // Every node owns a camera alike.
  auto cam = models::UUID::New();
  for (auto& node : nodes_)
    EXPECT_EQ(node->gossipNode.AssignNode(cam), nodes_[0]->gossipNode.AssignNode(cam));

  // A user group made on node 1 reaches the others by notice and pull.
  Json group = post(1, "/client-api/groups", admin_,
                    Json{{"name", "ops"}, {"permissions", Json::array({"live_view"})}}, 201);
  auto groupID = models::UUID::Parse(group.value("id", "")).value_or(models::UUID());
  // Node 1 is part of the loop too, though it holds the group from the start; nodes 2 and 3 are
  // the ones that have to receive it.
  for (auto& node : nodes_)
    EXPECT_TRUE(eventually([&] { return node->db->GetGroup(Context(), groupID).has_value(); }))
        << node->host;

  // So does a client user made on node 2 (access tokens are node-local).
  Json user = post(
      2, "/client-api/client-users", admins[1],
      Json{{"login", "bob"}, {"password", "s3cret-pass"}, {"group_id", groupID.String()}}, 201);
  auto userID = models::UUID::Parse(user.value("id", "")).value_or(models::UUID());
  // The change now starts from a node that joined, which shows that replication does not run only
  // outward from node 1. The user's group was already waited for on node 2 above.
  for (auto& node : nodes_)
    EXPECT_TRUE(eventually([&] { return node->db->GetClientUser(Context(), userID).has_value(); }))
        << node->host;

  // Node 3 leaves the live list when it stops.
  nodes_[2]->gossipNode.StopGossip();
  EXPECT_TRUE(eventually([&] { return nodes_[0]->gossipNode.LiveNodes().size() == 2; }));
}

}  // namespace
}  // namespace nvr::node
