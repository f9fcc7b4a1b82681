// The node-settings routes as the whole chain serves them: each reaches its
// handler behind its permission, and a viewer's floor-plan reads go to the
// viewer form.

#include <gtest/gtest.h>

#include "test/support/api_server_testing.h"

namespace nvr::api {
namespace {

using models::Json;
using testing::TestNode;

TEST(SettingsRoutes, EachRouteReachesItsHandler) {
  TestNode node;
  std::string admin = node.setupAdmin();
  // The node is its own only live member, so the listing checked below must hold exactly one
  // entry, marked as current.
  node.cluster.SetLiveNodes({{.ID = node.cluster.NodeID(), .Name = "alone"}});
  const std::string self = "/client-api/storage/node/" + node.cluster.NodeID().String();
  const std::string secret(testing::kClusterSecret);

  struct Case {
    std::string method, target, body;
    int status;
  };
  // The cases run in order against one node, and the PUT of the advertise address leaves the value
  // that the internal route is asked for at the end.
  const Case cases[] = {
      {"POST", "/client-api/floor-plans", R"({"name":"hall"})", 201},
      {"GET", "/client-api/floor-plans", "", 200},
      {"GET", "/client-api/floor-plans?detail=full", "", 200},
      {"GET", "/client-api/nodes", "", 200},
      {"GET", "/client-api/remote-access", "", 200},
      {"POST", "/client-api/remote-access", R"({"enabled":true})", 400},
      {"GET", self + "/rtsp-advertise", "", 200},
      {"PUT", self + "/rtsp-advertise", R"({"addr":"nvr.local:8555"})", 200},
      {"GET", self + "/disks", "", 200},
      // This node was started without a file store and a retention manager.
      {"GET", self + "/paths", "", 500},
      {"GET", self + "/retention", "", 500},
  };
  // Every call is made as the administrator, so a missing permission cannot be what decides a
  // status here.
  for (const Case& c : cases) {
    http::ResponseRecorder rec = node.call(c.method, c.target, admin, c.body);
    EXPECT_EQ(rec.StatusCode(), c.status) << c.method << " " << c.target << ": " << rec.BodyText();
  }

  Json nodes = Json::parse(node.call("GET", "/client-api/nodes", admin).BodyText());
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_TRUE(nodes[0]["is_current"].get<bool>());

  // This route is called with the cluster secret in a header instead of a user's token, as another
  // node would call it.
  testing::RequestSpec internal{.target = "/internal/rtsp-advertise"};
  internal.headers.Set("X-Cluster-Secret", secret);
  Json addr = Json::parse(node.call(internal).BodyText());
  EXPECT_EQ(addr["addr"], "nvr.local:8555");
}

TEST(SettingsRoutes, PermissionsOfFloorPlansAndSettings) {
  TestNode node;
  std::string admin = node.setupAdmin();
  // The user holds this one permission, so anything beyond viewing floor plans must be refused.
  std::string viewer = node.userWith(admin, "viewer", {"floor_plan_view"});
  const std::string self = "/client-api/storage/node/" + node.cluster.NodeID().String();
  struct Case {
    std::string method, target;
    int status;
  };
  // The first two cases differ only in the query: the plain list is open to a viewer, while
  // `detail=full` on the same path is not.
  const Case cases[] = {
      {"GET", "/client-api/floor-plans", 200},
      {"GET", "/client-api/floor-plans?detail=full", 403},
      {"POST", "/client-api/floor-plans", 403},
      {"GET", "/client-api/nodes", 403},
      {"POST", "/client-api/remote-access", 403},
      {"GET", self + "/rtsp-advertise", 403},
  };
  for (const Case& c : cases) {
    // Each call carries `{}`, which parses as JSON, so a refused POST is not refused for a
    // malformed body.
    EXPECT_EQ(node.call(c.method, c.target, viewer, "{}").StatusCode(), c.status)
        << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace nvr::api
