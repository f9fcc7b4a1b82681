#include "server/pkg/sessions/live_sessions.h"

#include <gtest/gtest.h>

#include <vector>

namespace nvr::sessions {
namespace {

TEST(LiveSessions, BoundsScaleWithTheClientsPlaces) {
  struct Case {
    size_t places, total, perUser;
  };
  for (const Case& c : {Case{512, 256, 128}, Case{262'144, 131'072, 65'536}, Case{2, 1, 1}}) {
    SCOPED_TRACE(c.places);
    LiveSessions::Bounds b = LiveSessions::BoundsFor(c.places);
    EXPECT_EQ(b.total, c.total);
    EXPECT_EQ(b.per_user, c.perUser);
  }
}

TEST(LiveSessions, AUserAndTheNodeHoldAtMostTheirBounds) {
  auto live = LiveSessions::Make({.total = 10, .per_user = 4});
  std::vector<LiveSessions::Ticket> held;
  for (int i = 0; i < 4; ++i) {
    auto t = live->Take("alice", "10.0.0.1", 1);
    ASSERT_TRUE(t) << t.error();
    held.push_back(std::move(*t));
  }
  auto over = live->Take("alice", "10.0.0.1", 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrUserFull));
  EXPECT_EQ(over.error().Message(), "too many live sessions of this user (4 places)");

  // A session of several places fits whole or not at all.
  auto bob = live->Take("bob", "10.0.0.2", 4);
  ASSERT_TRUE(bob);
  auto carol = live->Take("carol", "10.0.0.3", 3);
  ASSERT_FALSE(carol);
  EXPECT_TRUE(Is(carol.error(), ErrNodeFull));
  EXPECT_EQ(carol.error().Message(), "too many live sessions (10 places)");
  EXPECT_EQ(live->HeldBy("carol"), 0u);
  EXPECT_EQ(live->Held(), 8u);

  // Places come back as tickets go, moved ones once.
  LiveSessions::Ticket moved = std::move(*bob);
  bob->Release();
  EXPECT_EQ(live->Held(), 8u);
  moved = LiveSessions::Ticket();
  EXPECT_EQ(live->Held(), 4u);
  EXPECT_TRUE(live->Take("carol", "10.0.0.3", 3));  // and is given back at once
  held.clear();
  EXPECT_EQ(live->Held(), 0u);
  EXPECT_EQ(live->HeldBy("alice"), 0u);
}

// Within a budget, sessions hold places of its long-lived share, which
// relay readers hold places of too: the node-wide bound is theirs together.
TEST(LiveSessions, WithinABudgetShareTheLongLivedPartWithRelayReaders) {
  auto budget = net::DescriptorBudget::Make(
      {.total = 16, .unproven = 4, .unproven_per_client = 4, .reserve = 2, .long_lived = 6});
  auto live = LiveSessions::Make({.total = 100, .per_user = 4}, budget);
  EXPECT_EQ(live->Limits().total, 6u);
  std::vector<net::BudgetLease> readers;
  for (int i = 0; i < 2; ++i) {
    readers.push_back(budget->Admit("10.0.0.1", {}));
    ASSERT_TRUE(readers.back().Prove(net::Life::kLong));
  }
  auto alice = live->Take("alice", "10.0.0.2", 4);
  ASSERT_TRUE(alice) << alice.error();
  auto bob = live->Take("bob", "10.0.0.3", 1);
  ASSERT_FALSE(bob);
  EXPECT_TRUE(Is(bob.error(), ErrNodeFull));
  EXPECT_EQ(bob.error().Message(), "too many live sessions (6 places)");
  readers.pop_back();
  EXPECT_TRUE(live->Take("bob", "10.0.0.3", 1));  // and gives its place back at once
  alice->Release();
  EXPECT_EQ(budget->Snapshot().long_lived, 1u);
  EXPECT_EQ(live->Held(), 0u);
}

}  // namespace
}  // namespace nvr::sessions
