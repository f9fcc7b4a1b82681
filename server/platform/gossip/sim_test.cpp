/*
 * Checks joining, failure detection, refutation, leaving, key changes and state exchange on
 * simulated clusters. The scenarios in the table each get a fresh cluster with a fixed seed, bring
 * up five members, disturb them through the network or a member, then advance virtual time and
 * inspect member lists, recorded events and statistics. Tests that need their own timing or
 * configuration stand apart at the end. Node numbers are one above their index: c[2] is node-3 at
 * 10.0.0.3.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "server/platform/gossip/sim_cluster.h"
#include "server/platform/gossip/wire.h"

namespace nvr::gossip {
namespace {

using namespace std::chrono_literals;
using State = Member::State;

// Every case starts from five members that have all seen each other.
struct Scenario {
  // Becomes part of the generated test name, so it must be unique and hold no spaces or
  // punctuation.
  std::string name;
  std::function<void(SimCluster&)> run;
};

// Found by GoogleTest through argument lookup; without it a failing case would print the struct as
// raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

void startFive(SimCluster& c) {
  // Start returns once the joins are done, which does not mean that the earlier members have heard
  // of the later ones, hence the wait that follows.
  ASSERT_TRUE(c.Start(5));
  ASSERT_TRUE(c.Clock().AdvanceUntil([&] { return c.AllSee(5); }, 10s));
}

// Time until `pred`, advancing in 10 ms steps; nullopt after `limit`.
std::optional<Duration> timeUntil(SimCluster& c, const std::function<bool()>& pred,
                                  Duration limit) {
  TimePoint start = c.Clock().Now();
  // The predicate is checked between steps, so the measured time can exceed the true one by up to
  // a step.
  if (!c.Clock().AdvanceUntil(pred, limit)) return std::nullopt;
  return c.Clock().Now() - start;
}

bool anyoneHolds(SimCluster& c, size_t target, State s) {
  for (size_t i = 0; i < c.Size(); ++i) {
    // The target's view of itself does not count, nor does that of a node marked down. A member
    // that no longer lists the target yields nullopt, which equals no state.
    if (i != target && !c[i].down && c.StateOf(c[i], c[target].name) == s) return true;
  }
  return false;
}

// Each member but `target` has told its user that `target` left, `times` times.
bool allSawLeave(SimCluster& c, size_t target, int times = 1) {
  for (size_t i = 0; i < c.Size(); ++i) {
    // More leaves than `times` also pass, so cases that need exactly one check the count
    // themselves.
    if (i != target && !c[i].down && c[i].rec.Count('l', c[target].name) < times) return false;
  }
  return true;
}

int leavesAnywhere(SimCluster& c) {
  int n = 0;
  for (size_t i = 0; i < c.Size(); ++i) {
    // Counts leaves of whichever member, recorded by whichever node, the isolated or crashed ones
    // included; zero therefore proves that nobody was declared dead.
    for (const auto& e : c[i].rec.Events()) n += e.kind == 'l' ? 1 : 0;
  }
  return n;
}

const std::vector<Scenario> kScenarios = {
    {"JoinOfFive",
     [](SimCluster& c) {
       startFive(c);
       for (size_t i = 0; i < 5; ++i) {
         auto members = c[i].m->Members();
         ASSERT_EQ(members.size(), 5u);
         EXPECT_TRUE(
             std::is_sorted(members.begin(), members.end(),
                            [](const Member& a, const Member& b) { return a.name < b.name; }));
         // Includes i == j, as a member is told of its own join at Create. Hearing of a member
         // again by gossip or state exchange must not add a second event.
         for (size_t j = 0; j < 5; ++j)
           EXPECT_EQ(c[i].rec.Count('j', c[j].name), 1) << i << " " << j;
       }
     }},

    {"CrashedMemberIsSuspectedThenDeclaredDeadOnce",
     [](SimCluster& c) {
       startFive(c);
       c.Crash(c[2]);
       auto suspected = timeUntil(
           c, [&] { return anyoneHolds(c, 2, State::Suspect); }, 30s);
       ASSERT_TRUE(suspected);
       // Measured from the moment suspicion was seen, not from the crash, so the two durations add
       // up to the whole detection time.
       auto dead = timeUntil(
           c, [&] { return allSawLeave(c, 2); }, 30s);
       ASSERT_TRUE(dead);
       // Probed within n intervals, then the suspicion timeout of 4 s.
       EXPECT_LE(*suspected + *dead, 5s + 4s);
       // Suspicion may be noticed one 10 ms step late, which shortens this measurement; the 20 ms
       // allows for that.
       EXPECT_GE(*dead, 4s - 20ms) << "declared dead before the suspicion timeout";
       // A long quiet period in which late or repeated death messages would show up as a second
       // leave.
       c.Clock().Advance(60s);
       for (size_t i : {0, 1, 3, 4}) {
         EXPECT_EQ(c[i].rec.Count('l', "node-3"), 1);
         // Dead rather than Left is what tells a crash from a graceful leave.
         EXPECT_EQ(c[i].rec.Events().back().m.state, State::Dead);
         EXPECT_EQ(c[i].m->NumMembers(), 4);
       }
     }},

    {"FalseSuspicionIsRefuted",
     [](SimCluster& c) {
       startFive(c);
       // Cuts node-3 off from the other four while it keeps running, so it is able to answer once
       // healed.
       c.Net().Partition({c[2].at});
       ASSERT_TRUE(c.Clock().AdvanceUntil([&] { return anyoneHolds(c, 2, State::Suspect); }, 30s));
       c.Net().Heal();
       // Far longer than the 4 s suspicion timeout: had the refutation failed, the death would be
       // recorded by now.
       c.Clock().Advance(20s);
       // A member starts at incarnation 0 and raises it to overrule a claim about itself, so 1 or
       // more shows that it refuted.
       EXPECT_GE(c[2].m->LocalNode().incarnation, 1u);
       EXPECT_EQ(leavesAnywhere(c), 0);
       EXPECT_TRUE(c.AllSee(5));
       for (size_t i = 0; i < 5; ++i) EXPECT_EQ(c.StateOf(c[i], "node-3"), State::Alive);
     }},

    {"PartitionHeals",
     [](SimCluster& c) {
       startFive(c);
       // The two nodes can still reach each other, so the sides settle at three and two members.
       c.Net().Partition({c[3].at, c[4].at});
       ASSERT_TRUE(c.Clock().AdvanceUntil(
           [&] {
             return c[0].m->NumMembers() == 3 && c[3].m->NumMembers() == 2 &&
                    c[4].m->NumMembers() == 2;
           },
           60s));
       c.Net().Heal();
       // The periodic exchange with a dead member lets both sides refute.
       ASSERT_TRUE(c.Clock().AdvanceUntil([&] { return c.AllSee(5); }, 120s));
       // One join from the start and one from the return after being declared dead.
       EXPECT_EQ(c[0].rec.Count('j', "node-4"), 2);
       EXPECT_EQ(c[3].rec.Count('j', "node-1"), 2);
     }},

    {"TenPercentLossCausesNoFalseDeaths",
     [](SimCluster& c) {
       startFive(c);
       c.Net().SetLoss(0.10);
       // Suspicions may come and go in this half hour. AllSee counts suspect members too, so the
       // case fails on deaths, not on a suspicion that is open at the end.
       c.Clock().Advance(30min);
       EXPECT_EQ(leavesAnywhere(c), 0);
       EXPECT_TRUE(c.AllSee(5));
     }},

    {"UserBroadcastReachesEveryOtherMemberOnce",
     [](SimCluster& c) {
       startFive(c);
       const Bytes notice = {'{', '"', 'e', 'n', 'v', '"', ':', '1', '}'};
       std::map<Endpoint, int> sent;
       c.Net().SetTap([&](const Endpoint& from, const Endpoint&, std::span<const uint8_t> d) {
         // A broadcast shares its datagram with other messages, so the tap searches the raw bytes
         // for it and counts the datagrams per sender.
         if (std::search(d.begin(), d.end(), notice.begin(), notice.end()) != d.end()) ++sent[from];
       });
       c[0].rec.Broadcast(notice);
       c.Clock().Advance(10s);
       // The origin must not be handed its own message when the others pass it on.
       EXPECT_TRUE(c[0].rec.Messages().empty());
       for (size_t i = 1; i < 5; ++i) {
         // Several copies reach each member, up to three from every sender, yet its user must see
         // one.
         EXPECT_EQ(std::count(c[i].rec.Messages().begin(), c[i].rec.Messages().end(), notice), 1)
             << i;
       }
       // The origin sends it its limit (3 for five members); each other
       // member passes it on as often, then the network is quiet.
       EXPECT_EQ(c[0].rec.Queued(), 0u);
       EXPECT_EQ(sent[c[0].at], 3);
       int total = 0;
       for (auto& [at, n] : sent) {
         EXPECT_LE(n, 3);
         total += n;
       }
       // The tap goes on counting into the same map, so an unchanged sum means that no further
       // copy was sent.
       c.Clock().Advance(60s);
       int later = 0;
       for (auto& [at, n] : sent) later += n;
       EXPECT_EQ(later, total);
     }},

    {"GracefulLeaveIsSeenAsLeft",
     [](SimCluster& c) {
       startFive(c);
       TimePoint start = c.Clock().Now();
       ASSERT_TRUE(c.Leave(c[2], 5000ms));
       // Ending before the 5 s limit shows that the leave finished because its message had been
       // sent, not because time ran out.
       EXPECT_LT(c.Clock().Now() - start, 5s);
       // The second is counted from the start of the leave: if Leave took 400 ms, 600 ms remain
       // for the others to hear of it.
       ASSERT_TRUE(
           c.Clock().AdvanceUntil([&] { return allSawLeave(c, 2); }, start + 1s - c.Clock().Now()));
       for (size_t i : {0, 1, 3, 4}) EXPECT_EQ(c[i].rec.Events().back().m.state, State::Left);
       c[2].m->Shutdown();
       c[2].down = true;
       // The stopped node no longer answers probes, but a member already known as left must not be
       // reported a second time.
       c.Clock().Advance(60s);
       for (size_t i : {0, 1, 3, 4}) EXPECT_EQ(c[i].rec.Count('l', "node-3"), 1);
     }},

    {"RestartedNodeRefutesItsOldDeath",
     [](SimCluster& c) {
       startFive(c);
       c.Crash(c[1]);
       ASSERT_TRUE(c.Clock().AdvanceUntil([&] { return allSawLeave(c, 1); }, 30s));
       // Same name and address as the crashed node, but a new entry at c[5]. c[1] stays in the
       // list marked down, so AllSee(5) asks the four survivors and the newcomer.
       auto again = c.Add("node-2", 1);
       ASSERT_TRUE(again);
       ASSERT_TRUE(c.Join(**again, {SimAddress(0).ToString()}));
       ASSERT_TRUE(c.Clock().AdvanceUntil([&] { return c.AllSee(5); }, 30s));
       // The cluster remembers a death at the incarnation the new process starts with, so it has
       // to go higher before the others accept it as alive.
       EXPECT_GE((*again)->m->LocalNode().incarnation, 1u);
       EXPECT_EQ(c[0].rec.Count('j', "node-2"), 2);
     }},

    {"QuickRestartWithNewMetadataIsAnUpdate",
     [](SimCluster& c) {
       startFive(c);
       c.Crash(c[1]);
       // Added without waiting for the death to be noticed, so the peers still list the old node-2
       // when the new one joins with other metadata.
       auto again = c.Add("node-2", 1, GossipKey("sim"), Bytes{'v', '2'});
       ASSERT_TRUE(again);
       ASSERT_TRUE(c.Join(**again, {SimAddress(0).ToString()}));
       ASSERT_TRUE(c.Clock().AdvanceUntil([&] { return c[0].rec.Count('u', "node-2") == 1; }, 10s));
       // To the users this is one update, with no leave and second join around it.
       EXPECT_EQ(c[0].rec.Count('l', "node-2"), 0);
       // node-4 was not the peer joined, so its record shows that the new metadata spread beyond
       // node-1.
       for (const Member& m : c[3].m->Members()) {
         if (m.name == "node-2") {
           EXPECT_EQ(m.meta, (Bytes{'v', '2'}));
         }
       }
     }},

    {"TakenNameAtAnotherAddressIsRefused",
     [](SimCluster& c) {
       startFive(c);
       auto twin = c.Add("node-1", 7);
       ASSERT_TRUE(twin);
       // Asks both the real owner of the name and a bystander; one acceptance would make the join
       // succeed.
       auto r = c.Join(**twin, {SimAddress(0).ToString(), SimAddress(1).ToString()});
       ASSERT_FALSE(r);
       EXPECT_NE(r.error().Message().find(
                     "duplicate node name \"node-1\" already alive at 10.0.0.1:7946"),
                 std::string::npos)
           << r.error();
       EXPECT_NE(r.error().Message().find("NVR_NODE_NAME"), std::string::npos);
       EXPECT_TRUE(Is(r.error(), ErrNameTaken)) << r.error();
       // Gives a wrongly accepted record time to spread before the five members are checked.
       c.Clock().Advance(10s);
       for (size_t i = 0; i < 5; ++i) {
         for (const Member& m : c[i].m->Members()) {
           if (m.name == "node-1") {
             EXPECT_EQ(m.Addr(), SimAddress(0)) << i;
           }
         }
       }
       EXPECT_EQ((*twin)->m->NumMembers(), 1);
       // The owner never had to defend its name, so its incarnation has not moved.
       EXPECT_EQ(c[0].m->LocalNode().incarnation, 0u);
     }},

    {"AliveForALiveMemberAtAnotherAddressIsIgnored",
     [](SimCluster& c) {
       startFive(c);
       // A bare endpoint with no membership behind it, used to send handmade packets. They are
       // sealed with the cluster's key, so authentication passes and the address rule alone must
       // stop them.
       auto raw = c.Net().Attach(SimAddress(30));
       auto claim = [&](uint32_t inc) {
         raw->SendPacket(
             SimAddress(0),
             wire::SealPacket(GossipKey("sim"),
                              wire::Encode(wire::Alive{inc, "node-2", SimAddress(30), {}})));
       };
       // Incarnations 50 to 52 are far above node-2's 0 and would win if the number alone decided.
       claim(50);
       claim(51);
       c.Clock().Advance(1s);
       claim(52);
       c.Clock().Advance(1s);
       for (const Member& m : c[0].m->Members()) {
         if (m.name == "node-2") {
           EXPECT_EQ(m.Addr(), SimAddress(1));
           EXPECT_EQ(m.incarnation, 0u);
         }
       }
       // Three claims within two seconds give one log line, because repeats about the same member
       // are held back.
       EXPECT_EQ(
           std::count(c[0].logs.begin(), c[0].logs.end(), "gossip: conflicting address for member"),
           1);
       EXPECT_EQ(c[1].m->LocalNode().incarnation, 0u);
     }},

    {"WrongKeyCannotJoinOrInject",
     [](SimCluster& c) {
       startFive(c);
       auto stranger = c.Add("node-9", 8, GossipKey("another secret"));
       ASSERT_TRUE(stranger);
       auto r = c.Join(**stranger, {SimAddress(0).ToString()});
       ASSERT_FALSE(r);
       EXPECT_NE(r.error().Message().find("authentication failed (different cluster secret?)"),
                 std::string::npos)
           << r.error();
       EXPECT_FALSE(Is(r.error(), ErrNameTaken));
       EXPECT_GE(c[0].m->GetStats().auth_failures, 1u);
       // A forged alive under the wrong key is counted and has no effect.
       auto raw = c.Net().Attach(SimAddress(9));
       // Read after the failed join, which has already raised the counter, so that the forged
       // packet can be counted by itself.
       uint64_t before = c[0].m->GetStats().auth_failures;
       raw->SendPacket(
           SimAddress(0),
           wire::SealPacket(GossipKey("another secret"),
                            wire::Encode(wire::Alive{1, "intruder", SimAddress(9), {}})));
       c.Clock().Advance(1s);
       EXPECT_EQ(c[0].m->GetStats().auth_failures, before + 1);
       // The packet is rejected for its key and must not be counted as undecodable as well.
       EXPECT_EQ(c[0].m->GetStats().malformed, 0u);
       EXPECT_EQ(c[0].m->NumMembers(), 5);
     }},

    {"LoneNodeSwitchesKeyThenJoins",
     [](SimCluster& c) {
       startFive(c);
       auto lone = c.Add("node-6", 5, GossipKey("its own secret"));
       ASSERT_TRUE(lone);
       (*lone)->m->SetKey(GossipKey("sim"));
       // The key has to be switched before this call, as node-4 refuses an exchange sealed with
       // another one. Joining through node-4 also shows that the first node plays no special part.
       ASSERT_TRUE(c.Join(**lone, {SimAddress(3).ToString()}));
       ASSERT_TRUE(c.Clock().AdvanceUntil([&] { return c.AllSee(6); }, 10s));
     }},

    {"MemberThatSwitchesKeyAwayIsCutOff",
     [](SimCluster& c) {
       startFive(c);
       c[4].m->SetKey(GossipKey("a fresh secret"));
       // node-5 keeps running, but the others can no longer verify its answers, so to them it
       // looks the same as a crashed member.
       ASSERT_TRUE(c.Clock().AdvanceUntil([&] { return allSawLeave(c, 4); }, 30s));
       // Both sides count failures, since each still receives packets sealed with the other's key.
       EXPECT_GT(c[4].m->GetStats().auth_failures, 0u);
       EXPECT_GT(c[0].m->GetStats().auth_failures, 0u);
       EXPECT_EQ(c[0].m->NumMembers(), 4);
     }},

    {"PushPullDeathMakesALiveMemberOnlySuspect",
     [](SimCluster& c) {
       startFive(c);
       Key key = GossipKey("sim");
       auto raw = c.Net().Attach(SimAddress(20));
       wire::PushPull pp;
       pp.states.push_back(Member{"node-21", SimAddress(20).ip, 7946});
       // node-4's current record with just the state changed, so the claim of death carries an
       // incarnation that is not outdated.
       Member stale = c[3].m->LocalNode();
       stale.state = State::Dead;
       pp.states.push_back(stale);
       std::optional<Result<wire::Message>> reply;
       // Plays the dialling side of a push-pull by hand. A failed assertion in one of these
       // callbacks leaves that callback alone, so `reply` stays empty and the wait below fails
       // too.
       raw->DialStream(SimAddress(0), 1s, [&](Result<StreamPtr> s) {
         ASSERT_TRUE(s);
         StreamPtr st = *s;
         st->Write(wire::SealFrame(key, wire::Encode(pp)), [](Status) {});
         // The header has a fixed size and tells the length of the body, so the reply takes two
         // reads. Capturing `st` keeps the stream alive until the last one.
         st->ReadExactly(wire::kFrameHeaderSize, [&, st](Result<Bytes> h) {
           ASSERT_TRUE(h);
           auto n = wire::FrameBodyLength(*h);
           ASSERT_TRUE(n);
           // The header is copied into the callback because verification covers it together with
           // the body.
           st->ReadExactly(*n, [&, st, h = *h](Result<Bytes> body) {
             ASSERT_TRUE(body);
             ASSERT_TRUE(wire::VerifyFrame(key, h, *body));
             auto m = wire::DecodeBody(*body);
             ASSERT_TRUE(m);
             reply = m->front();
           });
         });
       });
       ASSERT_TRUE(c.Clock().AdvanceUntil([&] { return reply.has_value(); }, 5s));
       ASSERT_TRUE(std::holds_alternative<wire::PushPull>(**reply));
       // A death heard in a state exchange is merged as a suspicion, which gives the member time
       // to object.
       EXPECT_EQ(c.StateOf(c[0], "node-4"), State::Suspect);
       EXPECT_EQ(c[0].rec.Count('l', "node-4"), 0);
       // node-4 hears of it and refutes.
       ASSERT_TRUE(
           c.Clock().AdvanceUntil([&] { return c.StateOf(c[0], "node-4") == State::Alive; }, 10s));
       EXPECT_EQ(c[0].rec.Count('l', "node-4"), 0);
     }},

    {"ShutdownLeavesOnlyTheLocalMember",
     [](SimCluster& c) {
       startFive(c);
       c[4].m->Shutdown();
       c[4].down = true;
       auto members = c[4].m->Members();
       ASSERT_EQ(members.size(), 1u);
       EXPECT_EQ(members[0].name, "node-5");
       // A join after shutdown must still call back with an error; otherwise the helper would
       // report that the join did not finish.
       auto r = c.Join(c[4], {SimAddress(0).ToString()});
       ASSERT_FALSE(r);
       EXPECT_EQ(r.error().Message(), "membership is shut down");
       c[4].m->Shutdown();  // idempotent
     }},
};

class SimulatorTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(SimulatorTest, Scenario) {
  // The fixed seed makes a failure repeatable, and a new cluster per case keeps the cases
  // independent.
  SimCluster c(7);
  GetParam().run(c);
}

INSTANTIATE_TEST_SUITE_P(Cases, SimulatorTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& p) { return p.param.name; });

// However long the state exchange's interval, the two sides of a healed
// partition meet again within a few reconnect intervals (virtual time).
TEST(SimulatorPartitionTest, HealsByTheReconnectExchangeAlone) {
  Timing t = Timing::Lan();
  // An hour is meant to keep the regular state exchange out of the way, so that the reconnect
  // exchange has to do the healing.
  t.push_pull_interval = 1h;
  // Shortens the time for which dead members still receive gossip, the other way in which the
  // sides could meet.
  t.gossip_to_the_dead = 1s;
  SimCluster c(7, t);
  startFive(c);
  c.Net().Partition({c[3].at, c[4].at});
  ASSERT_TRUE(c.Clock().AdvanceUntil(
      [&] {
        return c[0].m->NumMembers() == 3 && c[3].m->NumMembers() == 2 && c[4].m->NumMembers() == 2;
      },
      60s));
  c.Clock().Advance(2 * t.gossip_to_the_dead);  // no gossip reaches the dead any more
  c.Net().Heal();
  ASSERT_TRUE(c.Clock().AdvanceUntil([&] { return c.AllSee(5); }, 15 * t.reconnect_interval));
  EXPECT_EQ(c[0].rec.Count('j', "node-4"), 2);
  EXPECT_EQ(c[3].rec.Count('j', "node-1"), 2);
}

TEST(SimulatorCreateTest, MetadataOverTheLimitFailsCreate) {
  SimCluster c;
  // 512 bytes is the largest size accepted and 513 the smallest refused, so the pair pins the
  // limit from both sides.
  ASSERT_TRUE(c.Add("node-1", 0, GossipKey("sim"), Bytes(512, 'm')));
  auto r = c.Add("node-2", 1, GossipKey("sim"), Bytes(513, 'm'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "node metadata is 513 bytes, over the limit of 512");
}

TEST(SimulatorCreateTest, WildcardBindAdvertisesAnInterfaceAddress) {
  SimClock clock;
  MemNetwork net(clock);
  // A wildcard address cannot be given to peers, so Create has to pick one from the interfaces
  // below.
  auto transport = net.Attach({boost::asio::ip::make_address("0.0.0.0"), 7946});
  SimRecorder rec;
  Config cfg;
  cfg.name = "node-1";
  cfg.delegate = &rec;
  cfg.events = &rec;
  cfg.transport = transport.get();
  cfg.clock = &clock;
  cfg.callbacks_on_clock = true;
  // Loopback comes first in the list, which shows that the choice is not simply the first entry.
  cfg.interfaces = [] {
    return std::vector<Interface>{
        {"lo", boost::asio::ip::make_address("127.0.0.1"), true, true},
        {"eth0", boost::asio::ip::make_address("192.168.1.20"), true, false}};
  };
  // Passed by copy, because the same configuration is used again below with other interfaces.
  auto m = Membership::Create(cfg);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ((*m)->LocalGossipAddr(), "192.168.1.20:7946");
  EXPECT_EQ((*m)->LocalNode().ip.to_string(), "192.168.1.20");
  // Callbacks run in the clock's sequence, so the join event is delivered when time advances.
  clock.Advance(std::chrono::seconds(1));
  ASSERT_EQ(rec.Events().size(), 1u);  // the local member's own join
  EXPECT_EQ(rec.Events()[0].m.ip.to_string(), "192.168.1.20");

  cfg.interfaces = [] { return std::vector<Interface>{}; };
  auto none = Membership::Create(cfg);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "no usable address to advertise; set an explicit bind or advertise address");
}

TEST(SimulatorCreateTest, LoneLeaveReturnsAtOnceAndJoinReportsEveryPeer) {
  SimCluster c;
  auto n = c.Add("node-1", 0);
  ASSERT_TRUE(n);
  // A peer that accepts the stream and never answers.
  auto mute = c.Net().Attach(SimAddress(7));
  std::vector<StreamPtr> held;
  // Keeping the pointer holds the stream open, so the joiner meets silence and has to run into its
  // timeout.
  mute->OnStream([&](StreamPtr s) { held.push_back(s); });
  // One address of each kind: nobody listening, unparsable, silent, and the node's own.
  auto r = c.Join(
      **n, {"10.0.0.9:7946", "nonsense", SimAddress(7).ToString(), SimAddress(0).ToString()});
  ASSERT_FALSE(r);
  // Addresses that do not parse come first, then the peers in the order given. The node's own
  // address is left out and does not count as reached.
  EXPECT_EQ(r.error().Message(),
            "failed to join any peer: nonsense: missing port; 10.0.0.9:7946: connection refused; "
            "10.0.0.8:7946: i/o timeout");
  EXPECT_FALSE(Is(r.error(), ErrNameTaken));
  TimePoint start = c.Clock().Now();
  EXPECT_TRUE(c.Leave(**n, 5000ms));
  // With no peer to tell, the leave must not wait for its 5 s limit.
  EXPECT_LT(c.Clock().Now() - start, 100ms);
}

}  // namespace
}  // namespace nvr::gossip
