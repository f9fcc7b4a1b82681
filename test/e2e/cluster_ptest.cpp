// Three node programs on loopback addresses of their own, joined through the
// client routes with join tokens.

#include <gtest/gtest.h>

#include "test/e2e/node_cluster.h"

namespace nvr::testnodes {
namespace {

TEST(NodeCluster, ThreeNodesJoinWithTokens) {
  NodeCluster c(3, "cluster-join");
  ASSERT_TRUE(c.StartAll());
  ASSERT_TRUE(c.SetUpAdmins());
  for (int n = 2; n <= 3; ++n) {
    Status st = c.Join(1, n);
    ASSERT_TRUE(st) << st.error().Message();
  }
  std::vector<std::string> all{c[1].NodeID(), c[2].NodeID(), c[3].NodeID()};
  for (int n = 1; n <= 3; ++n) {
    EXPECT_TRUE(Eventually([&] { return c.LiveNodes(n) == all; })) << "node " << n;
  }
}

}  // namespace
}  // namespace nvr::testnodes
