#include "server/internal/cluster/rendezvous.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

namespace nvr::cluster {
namespace {

using models::UUID;

Member member(std::string name) { return Member{.Name = std::move(name), .NodeID = UUID::New()}; }

TEST(Rendezvous, ScoresOfTheNilCamera) {
  struct Case {
    std::string_view name;
    uint64_t score;
  };
  for (const Case& c :
       {Case{"node-1", 0x104f09d4f0b73f76ULL}, Case{"node-2", 0xcae596861c90c2b6ULL},
        Case{"node-3", 0xc88f0e140e411083ULL}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RendezvousScore(UUID(), c.name), c.score);
  }
}

TEST(Rendezvous, Winners) {
  struct Case {
    std::string_view name;
    std::vector<std::string> members;
    std::string winner;  // empty: none
  };
  for (const Case& c : {
           Case{"three members", {"node-1", "node-2", "node-3"}, "node-2"},
           Case{"order given does not matter", {"node-3", "node-2", "node-1"}, "node-2"},
           Case{"node-2 gone", {"node-1", "node-3"}, "node-3"},
           Case{"lone member", {"node-1"}, "node-1"},
           Case{"no members", {}, ""},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<Member> members;
    for (const std::string& n : c.members) members.push_back(member(n));
    const Member* w = AssignMember(members, UUID());
    if (c.winner.empty()) {
      EXPECT_EQ(w, nullptr);
    } else {
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(w->Name, c.winner);
    }
  }
}

// Equal scores come from equal names; the earlier name in byte order wins,
// whichever of the two is listed first.
TEST(Rendezvous, EqualScoresGoToTheFirstName) {
  Member a{.Name = "node-a", .NodeID = UUID::New()};
  Member b{.Name = "node-a", .NodeID = UUID::New()};
  std::vector<Member> members{a, b};
  EXPECT_EQ(AssignMember(members, UUID())->NodeID, a.NodeID);
}

// Removing a member moves only the cameras it won; adding it back moves the
// same ones back.
TEST(Rendezvous, LeavingMovesOnlyTheLeaversCameras) {
  std::vector<Member> three{member("node-1"), member("node-2"), member("node-3")};
  std::vector<Member> two{three[0], three[2]};
  int moved = 0;
  for (int i = 0; i < 300; ++i) {
    UUID cam = UUID::New();
    const Member* before = AssignMember(three, cam);
    const Member* after = AssignMember(two, cam);
    if (before->Name != "node-2") {
      EXPECT_EQ(after->Name, before->Name);
    } else {
      ++moved;
    }
  }
  // About a third of 300; a wrong hash that sends all to one member fails.
  EXPECT_GT(moved, 50);
  EXPECT_LT(moved, 150);
}

}  // namespace
}  // namespace nvr::cluster
