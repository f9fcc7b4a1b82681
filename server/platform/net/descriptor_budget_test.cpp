#include "server/platform/net/descriptor_budget.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nvr::net {
namespace {

struct FakeHolder final : BudgetHolder {
  bool GiveWay() override {
    ++asked;
    return !declines;
  }
  int asked = 0;
  bool declines = false;  // bytes of a request wait to be read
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

  // The two kinds of long-lived holder: a lease proved for long (a relay
  // reader), or a session's proven connection and its claim.
  enum class LongLived { kLease, kClaim };
  bool takeLongLived(LongLived kind, const std::string& host) {
    Conn& holder = admit(host);
    if (kind == LongLived::kLease) return holder.lease.Prove(Life::kLong);
    if (!holder.lease.Prove()) return false;
    claims.push_back(budget->ClaimLongLived(host, 1));
    return static_cast<bool>(claims.back());
  }

  struct Seen {
    DescriptorBudget::Cap cap;
    std::string host;
    bool refused;
  };
  std::vector<Seen> sheds;
  std::shared_ptr<DescriptorBudget> budget;
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<LongLivedClaim> claims;
};

using Cap = DescriptorBudget::Cap;
using Kind = Books::LongLived;
using std::chrono::milliseconds;

// Long-lived holders, leases proved for long (relay readers) and claims of
// sessions alike, share one part of the proven room: past it either kind is
// refused, never by closing another, and short proofs still find the rest.
TEST(DescriptorBudget, LongLivedHoldersShareOnePartOfTheProvenRoom) {
  struct Case {
    std::string_view name;
    std::vector<Kind> fill;  // what takes the long-lived share, in order
  };
  for (const Case& c : {
           Case{"readers", {Kind::kLease, Kind::kLease, Kind::kLease, Kind::kLease}},
           Case{"sessions", {Kind::kClaim, Kind::kClaim, Kind::kClaim, Kind::kClaim}},
           Case{"both", {Kind::kClaim, Kind::kLease, Kind::kClaim, Kind::kLease}},
       }) {
    SCOPED_TRACE(c.name);
    // A proven room of 8 places, of which long-lived holders take 4.
    Books b({.total = 10,
             .unproven = 8,
             .unproven_per_client = 8,
             .reserve = 2,
             .long_lived = 4,
             .grace = milliseconds(0)});
    for (Kind k : c.fill) ASSERT_TRUE(b.takeLongLived(k, "10.0.0.1"));
    EXPECT_EQ(b.budget->Snapshot().long_lived, 4u);
    Books::Conn& late = b.admit("10.0.0.2");
    EXPECT_FALSE(late.lease.Prove(Life::kLong));
    EXPECT_FALSE(b.budget->ClaimLongLived("10.0.0.2", 1));
    ASSERT_FALSE(b.sheds.empty());
    EXPECT_EQ(b.sheds.back().cap, Cap::kLongLived);
    EXPECT_TRUE(b.sheds.back().refused);
    // The rest of the proven room stays for short requests.
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(b.admit("10.0.0.3").lease.Prove()) << i;
    }
    EXPECT_TRUE(late.lease.Prove());
    for (const auto& conn : b.conns) EXPECT_EQ(conn->holder->asked, 0);
    // A long-lived place given back takes the next one.
    if (c.fill.front() == Kind::kLease) {
      b.conns.front()->lease.Release();
    } else {
      b.claims.front().Release();
    }
    EXPECT_TRUE(b.budget->ClaimLongLived("10.0.0.1", 1));
  }
}

// The last places of the long-lived share are for addresses that hold none
// of it: whoever fills the rest, a host holding nothing finds one, by a
// lease proved for long or a session's claim alike; an address that holds
// one is refused there as the fillers are, never by closing another.
TEST(DescriptorBudget, AnAddressHoldingNoLongLivedPlaceAlwaysFindsOne) {
  struct Ask {
    std::string host;
    bool taken;
  };
  struct Case {
    std::string_view name;
    std::vector<std::string> fill;  // the holders of the share, one place each
    std::vector<Ask> asks;          // in order, of each kind
  };
  const std::vector<std::string> oneHost(6, "10.0.0.1");
  for (const Case& c : {
           Case{"full by one address", oneHost, {{"10.0.0.1", false}, {"10.0.0.9", true}}},
           Case{"full by many",
                {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.1", "10.0.0.2", "10.0.0.3"},
                {{"10.0.0.3", false}, {"10.0.0.9", true}}},
           Case{"an address already holding one",
                {"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.2"},
                {{"10.0.0.2", false}, {"10.0.0.9", true}}},
           Case{"the part filled by newcomers",
                {"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.7",
                 "10.0.0.8"},
                {{"10.0.0.9", false}, {"10.0.0.7", false}}},
       }) {
    for (Kind kind : {Kind::kLease, Kind::kClaim}) {
      SCOPED_TRACE(fmt::format("{}, by {}", c.name, kind == Kind::kLease ? "lease" : "claim"));
      // Of a long-lived share of 8, 2 stay for addresses holding none.
      Books b({.total = 20,
               .unproven = 16,
               .unproven_per_client = 16,
               .reserve = 2,
               .long_lived = 8,
               .long_lived_newcomers = 2,
               .grace = milliseconds(0)});
      for (const std::string& host : c.fill) {
        ASSERT_TRUE(b.takeLongLived(Kind::kLease, host)) << host;
      }
      for (const Ask& ask : c.asks) {
        EXPECT_EQ(b.takeLongLived(kind, ask.host), ask.taken) << ask.host;
      }
      EXPECT_LE(b.budget->Snapshot().long_lived, 8u);
      for (const auto& conn : b.conns) EXPECT_EQ(conn->holder->asked, 0);
    }
  }
}

TEST(DescriptorBudget, AnAddressAtItsBoundGivesWayWithItsOwnOldest) {
  Books b({.total = 10, .unproven = 6, .unproven_per_client = 2, .grace = milliseconds(0)});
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
  Books b({.total = 10, .unproven = 5, .unproven_per_client = 3, .grace = milliseconds(0)});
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
  EXPECT_TRUE(user.lease.Prove());
  b.admit("10.0.0.3");
  EXPECT_EQ(b.sheds.size(), 1u);
  EXPECT_EQ(b.budget->Snapshot().unproven, 5u);
}

TEST(DescriptorBudget, BusyConnectionsAreNeverAskedToGiveWay) {
  Books b({.total = 10, .unproven = 4, .unproven_per_client = 2, .grace = milliseconds(0)});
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

TEST(DescriptorBudget, ProvenClientsTakeEveryPlaceButTheNewcomersReserve) {
  // Six places for proven clients: two stay for newcomers.
  Books b({.total = 8, .unproven = 4, .unproven_per_client = 2, .reserve = 2,
           .grace = milliseconds(0)});
  std::vector<Books::Conn*> users;
  for (int i = 0; i < 6; ++i) {
    Books::Conn& u = b.admit("10.0.0.1");
    ASSERT_TRUE(u.lease.Prove()) << "proof " << i << " passed the unproven share's size";
    u.lease.SetBusy(true);
    users.push_back(&u);
  }
  EXPECT_FALSE(b.budget->TakeExtra()) << "a file may not take the reserve";
  // Strangers still get in, and a seventh user is refused, not left among them.
  Books::Conn& stranger = b.admit("10.0.0.2");
  EXPECT_TRUE(stranger.lease);
  Books::Conn& late = b.admit("10.0.0.3");
  EXPECT_TRUE(late.lease);
  EXPECT_FALSE(late.lease.Prove());
  EXPECT_EQ(b.sheds.back().cap, Cap::kTotal);
  EXPECT_TRUE(b.sheds.back().refused);
  // Once a user is idle, the proof closes it: the oldest idle one.
  users[4]->lease.SetBusy(false);
  users[2]->lease.SetBusy(false);
  EXPECT_TRUE(late.lease.Prove());
  EXPECT_EQ(users[2]->holder->asked, 1);
  EXPECT_EQ(users[4]->holder->asked, 0);
  EXPECT_EQ(stranger.holder->asked, 0);
  // A full budget makes room from the strangers, whatever proven ones hold.
  b.admit("10.0.0.4");
  Books::Conn& next = b.admit("10.0.0.5");
  EXPECT_TRUE(next.lease);
  EXPECT_EQ(b.budget->Snapshot().held, 8u);
  EXPECT_EQ(b.budget->Snapshot().unproven, 2u);
}

// An address whose proven connections fill the proven room, reopening its
// keep-alives as the budget closes them: its newcomer takes the place of its
// own oldest unproven connection (one that never sent its request), or is
// refused. Neither the reserve nor its idle proven connections go to it:
// those are there for an address that holds a handful or nothing, and for
// that one's proof.
TEST(DescriptorBudget, AnAddressFillingTheProvenRoomReopensFromItsOwnUnprovenPlaces) {
  Books b({.total = 10,
           .unproven = 8,
           .unproven_per_client = 8,
           .reserve = 2,
           .grace = milliseconds(0)});
  std::vector<Books::Conn*> kept;
  for (int i = 0; i < 8; ++i) kept.push_back(&b.admit("10.0.0.1"));
  Books::Conn* silent = kept.back();
  kept.pop_back();
  for (Books::Conn* c : kept) ASSERT_TRUE(c->lease.Prove());
  // A reopened keep-alive, its request under way.
  Books::Conn& again = b.admit("10.0.0.1");
  ASSERT_TRUE(again.lease);
  again.lease.SetBusy(true);
  EXPECT_EQ(silent->holder->asked, 1) << "its own unproven one gave way";
  EXPECT_FALSE(b.admit("10.0.0.1").lease) << "none of its own unproven ones may give way";
  EXPECT_EQ(b.sheds.back().cap, Cap::kTotal);
  EXPECT_TRUE(b.sheds.back().refused);
  for (Books::Conn* c : kept) EXPECT_EQ(c->holder->asked, 0);
  EXPECT_EQ(b.budget->Snapshot().held, 8u) << "the reserve is untouched";
  // Its request proves it: the proven room is full.
  ASSERT_TRUE(again.lease.Prove());
  // An address holding nothing finds the reserve, and its proof the place
  // of the oldest idle proven connection.
  Books::Conn& user = b.admit("10.0.0.2");
  ASSERT_TRUE(user.lease);
  EXPECT_TRUE(user.lease.Prove());
  EXPECT_EQ(kept.front()->holder->asked, 1);
  EXPECT_TRUE(b.admit("10.0.0.3").lease);
  // An address holding no more proven places than the reserve has (here the
  // user's one) still finds the reserve, as a browser opening another
  // connection beside its busy one would.
  EXPECT_TRUE(b.admit("10.0.0.2").lease);
}

// Hosts holding many proven places (a user's keep-alives reopened from
// several addresses) leave the last places of the unproven share to the
// others, whatever number of their own reopened connections are still being
// served: at that bound a host's newcomer takes the place of its own oldest
// unproven connection or is refused, and a newcomer always finds a place.
// Strangers, and hosts holding no more proven places than the reserve (a
// browser's few), may take the whole share.
TEST(DescriptorBudget, HostsHoldingManyProvenPlacesLeaveTheNewcomersPartOfTheUnprovenShare) {
  struct Case {
    std::string_view name;
    int provenEach;   // of the hosts filling the share
    bool fillersBusy;  // their unproven connections are being served
    bool fillerAdmitted;
    int fillerAsked;  // of the first filler's connections, asked to give way
  };
  for (const Case& c : {
           Case{"reopened keep-alives, one of its own idle", 3, false, true, 1},
           Case{"reopened keep-alives, every one busy", 3, true, false, 0},
           Case{"strangers", 0, true, true, 0},
           Case{"hosts holding a handful", 2, true, true, 0},
       }) {
    SCOPED_TRACE(c.name);
    // Eight unproven places, the last two for newcomers; a reserve of two.
    Books b({.total = 30,
             .unproven = 8,
             .unproven_per_client = 4,
             .unproven_newcomers = 2,
             .reserve = 2,
             .grace = milliseconds(0)});
    std::vector<Books::Conn*> fillers;
    std::map<std::string, std::vector<Books::Conn*>> proven;
    for (const std::string host : {"10.0.0.1", "10.0.0.2"}) {
      for (int i = 0; i < c.provenEach; ++i) {
        proven[host].push_back(&b.admit(host));
        ASSERT_TRUE(proven[host].back()->lease.Prove());
      }
      for (int i = 0; i < 3; ++i) {
        Books::Conn& f = b.admit(host);
        ASSERT_TRUE(f.lease);
        f.lease.SetBusy(c.fillersBusy);
        fillers.push_back(&f);
      }
    }
    EXPECT_EQ(static_cast<bool>(b.admit("10.0.0.1").lease), c.fillerAdmitted);
    EXPECT_EQ(fillers.front()->holder->asked, c.fillerAsked);
    if (!c.fillerAdmitted) {
      EXPECT_EQ(b.sheds.back().cap, Cap::kUnproven);
    }
    // A newcomer takes a place left, and no one gives way.
    const size_t shedBefore = b.sheds.size();
    Books::Conn& newcomer = b.admit("10.0.0.9");
    EXPECT_TRUE(newcomer.lease);
    EXPECT_EQ(b.sheds.size(), shedBefore);
    if (c.provenEach <= 2) continue;
    Books::Conn& another = b.admit("10.0.0.8");
    EXPECT_TRUE(another.lease);
    EXPECT_EQ(b.sheds.size(), shedBefore);
    // Once a host holds no more than a handful, its connections count as a
    // newcomer's: the other host's newcomer finds room again.
    proven["10.0.0.2"].front()->lease.Release();
    newcomer.lease.Release();
    another.lease.Release();
    EXPECT_TRUE(b.admit("10.0.0.1").lease);
    EXPECT_EQ(b.sheds.size(), shedBefore);
  }
}

TEST(DescriptorBudget, AFileTakesAnIdleProvenPlaceAndIsNeverGivenAway) {
  Books b({.total = 4, .unproven = 2, .unproven_per_client = 2, .grace = milliseconds(0)});
  Books::Conn& idle = b.admit("10.0.0.1");
  ASSERT_TRUE(idle.lease.Prove());
  Books::Conn& busy = b.admit("10.0.0.1");
  busy.lease.SetBusy(true);
  ASSERT_TRUE(busy.lease.Prove());
  BudgetLease first = b.budget->TakeExtra();
  EXPECT_TRUE(first) << "the third proven place";
  BudgetLease second = b.budget->TakeExtra();
  EXPECT_TRUE(second);
  EXPECT_EQ(idle.holder->asked, 1);
  EXPECT_EQ(busy.holder->asked, 0);
  EXPECT_FALSE(b.budget->TakeExtra()) << "nothing idle is left to close";
  second.Release();
  EXPECT_EQ(b.budget->Snapshot().held, 2u);
}

// Where one address may hold only a part of the proven places, a proof of it
// at that part takes the place of its own oldest idle proven connection or is
// refused; other addresses prove beside it, and files belong to no address.
TEST(DescriptorBudget, AnAddressAtItsProvenPartMakesRoomOnlyFromItsOwn) {
  Books b({.total = 10,
           .unproven = 6,
           .unproven_per_client = 6,
           .grace = milliseconds(0),
           .proven_per_client = 2});
  Books::Conn& a1 = b.admit("10.0.0.1");
  ASSERT_TRUE(a1.lease.Prove());
  a1.lease.SetBusy(true);
  Books::Conn& a2 = b.admit("10.0.0.1");
  ASSERT_TRUE(a2.lease.Prove());
  a2.lease.SetBusy(true);
  Books::Conn& other = b.admit("10.0.0.2");
  ASSERT_TRUE(other.lease.Prove());
  Books::Conn& a3 = b.admit("10.0.0.1");
  EXPECT_FALSE(a3.lease.Prove()) << "both places of its address are busy";
  EXPECT_EQ(other.holder->asked, 0) << "another address's idle place is not its to take";
  ASSERT_EQ(b.sheds.size(), 1u);
  EXPECT_EQ(b.sheds[0].cap, Cap::kProvenPerClient);
  EXPECT_EQ(b.sheds[0].host, "10.0.0.1");
  EXPECT_TRUE(b.sheds[0].refused);
  BudgetLease file = b.budget->TakeExtra();
  EXPECT_TRUE(file);
  Books::Conn& b2 = b.admit("10.0.0.2");
  EXPECT_TRUE(b2.lease.Prove());

  a2.lease.SetBusy(false);
  EXPECT_TRUE(a3.lease.Prove());
  EXPECT_EQ(a2.holder->asked, 1);
  EXPECT_EQ(a1.holder->asked, 0);
  ASSERT_EQ(b.sheds.size(), 2u);
  EXPECT_EQ(b.sheds[1].cap, Cap::kProvenPerClient);
  EXPECT_FALSE(b.sheds[1].refused);
  // A place given back is the address's again.
  a1.lease.Release();
  Books::Conn& a4 = b.admit("10.0.0.1");
  EXPECT_TRUE(a4.lease.Prove());
  EXPECT_EQ(b.sheds.size(), 2u);
}

// Neither a connection still within its grace, before its first request was
// served, nor one whose holder declines (a request waits unread on it) is
// closed for a newcomer.
TEST(DescriptorBudget, YoungOrDecliningConnectionsAreNotChosen) {
  struct Case {
    std::string_view name;
    milliseconds grace;
    bool firstServed, firstDeclines;
    bool admitted;
    int firstAsked, secondAsked;
  };
  const Case cases[] = {
      {"both young", std::chrono::hours(1), false, false, false, 0, 0},
      {"young, but served and idle", std::chrono::hours(1), true, false, true, 1, 0},
      {"the oldest declines", milliseconds(0), false, true, true, 1, 1},
      {"the oldest gives way", milliseconds(0), false, false, true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Books b({.total = 10, .unproven = 4, .unproven_per_client = 2, .grace = c.grace});
    Books::Conn& first = b.admit("10.0.0.1");
    first.holder->declines = c.firstDeclines;
    if (c.firstServed) first.lease.Served();
    Books::Conn& second = b.admit("10.0.0.1");
    Books::Conn& third = b.admit("10.0.0.1");
    EXPECT_EQ(static_cast<bool>(third.lease), c.admitted);
    EXPECT_EQ(first.holder->asked, c.firstAsked);
    EXPECT_EQ(second.holder->asked, c.secondAsked);
    EXPECT_EQ(b.budget->Snapshot().unproven, 2u);
    EXPECT_EQ(b.sheds.back().refused, !c.admitted);
  }
}

}  // namespace
}  // namespace nvr::net
