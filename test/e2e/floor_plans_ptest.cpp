// Two node programs joined: eighty floor plans made on one, each with the
// longest name a floor plan may have, reach the other as audit events, and
// replication goes on past them: a camera made on that node afterwards is
// seen on the other.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/pkg/models/event_bounds.h"
#include "test/e2e/node_cluster.h"

namespace nvr::testnodes {
namespace {

constexpr int kFloorPlans = 80;

// A name of `bytes` bytes, two-byte letters after its number (one letter of
// one byte where the count is odd), so that each is its own.
std::string nameOf(int n, size_t bytes) {
  std::string name = fmt::format("{:02} ", n);
  while (name.size() + 2 <= bytes) name += "э";
  name.resize(bytes, 'x');
  return name;
}

size_t floorPlansAudited(const NodeProcess& n) {
  Reply r = n.Call("GET", "/client-api/audit-log?action=floor_plan_created&limit=500", n.Admin());
  return r.body.is_array() ? r.body.size() : 0;
}

TEST(NodeCluster, FloorPlansOfTheLongestNameLeaveReplicationWorking) {
  NodeCluster c(2, "floor-plans");
  ASSERT_TRUE(Succeeded(c.StartAPair()));

  Reply tooLong = c[1].Call("POST", "/client-api/floor-plans", c[1].Admin(),
                            Json{{"name", nameOf(0, models::kMaxNameBytes + 1)}});
  EXPECT_EQ(tooLong.status, 400) << tooLong.text;
  for (int n = 1; n <= kFloorPlans; ++n) {
    Reply plan = c[1].Call("POST", "/client-api/floor-plans", c[1].Admin(),
                           Json{{"name", nameOf(n, models::kMaxNameBytes)}});
    ASSERT_EQ(plan.status, 201) << plan.text;
  }
  Reply cam = c[1].Call(
      "POST", "/client-api/cameras", c[1].Admin(),
      Json{{"name", nameOf(kFloorPlans + 1, models::kMaxNameBytes)},
           {"enabled", false},
           {"streams", Json::array({Json{{"url", "rtsp://127.0.0.1:9/hall"}, {"role", "main"}}})}});
  ASSERT_EQ(cam.status, 201) << cam.text;
  const std::string camID = cam.body.value("id", "");

  EXPECT_TRUE(Eventually([&] {
    return c[2].Call("GET", "/client-api/cameras/" + camID, c[2].Admin()).status == 200;
  }));
  EXPECT_EQ(floorPlansAudited(c[2]), size_t(kFloorPlans));
}

}  // namespace
}  // namespace nvr::testnodes
