#include "server/platform/net/descriptor_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace nvr::net {
namespace {

struct FakeHolder final : BudgetHolder {
  void GiveWay() override { ++asked; }
  int asked = 0;
};

// A budget and the connections it admitted, each with the holder it asks.
struct Books {
  explicit Books(DescriptorBudget::Limits l)
      : budget(DescriptorBudget::Make(l, [this](const DescriptorBudget::Shed& s) {
          sheds.push_back({s.cap, std::string(s.host), s.refused});
        })) {}

  struct Conn {
    std::shared_ptr<FakeHolder> holder = std::make_shared<FakeHolder>();
    BudgetLease lease;
  };
  Conn& admit(const std::string& host) {
    auto& c = conns.emplace_back(std::make_unique<Conn>());
    c->lease = budget->Admit(host, c->holder);
    return *c;
  }

  struct Seen {
    DescriptorBudget::Cap cap;
    std::string host;
    bool refused;
  };
  std::vector<Seen> sheds;
  std::shared_ptr<DescriptorBudget> budget;
  std::vector<std::unique_ptr<Conn>> conns;
};

using Cap = DescriptorBudget::Cap;

TEST(DescriptorBudget, AnAddressAtItsBoundGivesWayWithItsOwnOldest) {
  Books b({.total = 10, .unproven = 6, .unproven_per_client = 2});
  Books::Conn& first = b.admit("10.0.0.1");
  Books::Conn& second = b.admit("10.0.0.1");
  Books::Conn& other = b.admit("10.0.0.2");
  Books::Conn& third = b.admit("10.0.0.1");
  EXPECT_TRUE(third.lease) << "a newcomer of a full address is let in";
  EXPECT_EQ(first.holder->asked, 1);
  EXPECT_EQ(second.holder->asked, 0);
  EXPECT_EQ(other.holder->asked, 0);
  ASSERT_EQ(b.sheds.size(), 1u);
  EXPECT_EQ(b.sheds[0].cap, Cap::kUnprovenPerClient);
  EXPECT_EQ(b.sheds[0].host, "10.0.0.1");
  EXPECT_FALSE(b.sheds[0].refused);
  // The closed one's own release changes nothing: its place is gone already.
  first.lease.Release();
  EXPECT_EQ(b.budget->Snapshot().unproven, 3u);
}

TEST(DescriptorBudget, AFullUnprovenShareTakesFromTheAddressHoldingTheMost) {
  Books b({.total = 10, .unproven = 5, .unproven_per_client = 3});
  Books::Conn& a1 = b.admit("10.0.0.1");
  b.admit("10.0.0.1");
  b.admit("10.0.0.1");
  Books::Conn& b1 = b.admit("10.0.0.2");
  b.admit("10.0.0.2");
  Books::Conn& user = b.admit("10.0.0.9");
  EXPECT_TRUE(user.lease);
  EXPECT_EQ(a1.holder->asked, 1);
  EXPECT_EQ(b1.holder->asked, 0);
  EXPECT_EQ(b.sheds.at(0).cap, Cap::kUnproven);
  // Proven, the user leaves the share: the next newcomer needs no room.
  user.lease.Prove();
  b.admit("10.0.0.3");
  EXPECT_EQ(b.sheds.size(), 1u);
  EXPECT_EQ(b.budget->Snapshot().unproven, 5u);
}

TEST(DescriptorBudget, BusyConnectionsAreNeverAskedToGiveWay) {
  Books b({.total = 10, .unproven = 4, .unproven_per_client = 2});
  Books::Conn& a1 = b.admit("10.0.0.1");
  Books::Conn& a2 = b.admit("10.0.0.1");
  a1.lease.SetBusy(true);
  Books::Conn& a3 = b.admit("10.0.0.1");
  EXPECT_TRUE(a3.lease);
  EXPECT_EQ(a1.holder->asked, 0);
  EXPECT_EQ(a2.holder->asked, 1);
  a3.lease.SetBusy(true);
  Books::Conn& a4 = b.admit("10.0.0.1");
  EXPECT_FALSE(a4.lease) << "every connection of the address is serving a request";
  EXPECT_TRUE(b.sheds.back().refused);
  EXPECT_EQ(b.budget->Snapshot().refused, 1u);
}

TEST(DescriptorBudget, AFullProvenPartClosesTheOldestIdleProvenConnection) {
  // Two places for proven clients.
  Books b({.total = 4, .unproven = 2, .unproven_per_client = 2});
  Books::Conn& idle = b.admit("10.0.0.1");
  idle.lease.Prove();
  Books::Conn& busy = b.admit("10.0.0.1");
  busy.lease.SetBusy(true);
  busy.lease.Prove();
  // A file for the busy one takes the idle one's place.
  BudgetLease file = b.budget->TakeExtra();
  EXPECT_TRUE(file);
  EXPECT_EQ(idle.holder->asked, 1);
  EXPECT_EQ(busy.holder->asked, 0);
  EXPECT_FALSE(b.budget->TakeExtra()) << "nothing idle is left to close";
  // A newcomer proves itself but finds no proven place: it stays unproven,
  // served all the same, and counts in the unproven share.
  Books::Conn& late = b.admit("10.0.0.2");
  late.lease.Prove();
  EXPECT_EQ(b.budget->Snapshot().unproven, 1u);
  file.Release();
  late.lease.Prove();
  EXPECT_EQ(b.budget->Snapshot().unproven, 0u);
  EXPECT_EQ(b.budget->Snapshot().held, 2u);
}

}  // namespace
}  // namespace nvr::net
