#include "server/pkg/sessions/live_sessions.h"

#include <gtest/gtest.h>

#include <vector>

namespace nvr::sessions {
namespace {

TEST(LiveSessions, BoundsScaleWithTheClientsPlaces) {
  struct Case {
    size_t places, total, perUser;
  };
  for (const Case& c : {Case{512, 384, 128}, Case{262'144, 196'608, 65'536}, Case{2, 1, 1}}) {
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
    auto t = live->Take("alice", 1);
    ASSERT_TRUE(t) << t.error();
    held.push_back(std::move(*t));
  }
  auto over = live->Take("alice", 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrUserFull));
  EXPECT_EQ(over.error().Message(), "too many live sessions of this user (4 places)");

  // A session of several places fits whole or not at all.
  auto bob = live->Take("bob", 4);
  ASSERT_TRUE(bob);
  auto carol = live->Take("carol", 3);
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
  EXPECT_TRUE(live->Take("carol", 3));  // and is given back at once
  held.clear();
  EXPECT_EQ(live->Held(), 0u);
  EXPECT_EQ(live->HeldBy("alice"), 0u);
}

}  // namespace
}  // namespace nvr::sessions
