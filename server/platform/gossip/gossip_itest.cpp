/*
 * Runs three memberships in one process over real loopback sockets, each on its own 127.0.0.x
 * address, and checks joining, message spread, leaving, crash detection, unauthenticated packets
 * and a taken port. Each Instance ties a membership to the recorder that serves as its delegate
 * and event sink, and keeps its log lines. The fixture creates the nodes but does not join them,
 * so a test that needs a cluster joins them itself. Results arrive on other threads, so the tests
 * poll with eventually.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <mutex>
#include <thread>

#include "server/platform/gossip/broadcast_queue.h"
#include "server/platform/gossip/membership.h"
#include "server/platform/net/runtime.h"
#include "test/support/eventually.h"

namespace nvr::gossip {
namespace {

using namespace std::chrono_literals;

// Fixed, so that every instance binds the same port on its own address;
// chosen away from the default 7946 a developer's own cluster may hold.
constexpr uint16_t kPort = 27946;

// Callbacks arrive on each membership's dispatch thread.
class Recorder final : public Delegate, public EventDelegate {
 public:
  Recorder() : queue_(3, [this] { return numMembers_.load(); }) {}

  void Broadcast(std::string text) {
    // Qualified, because inside this class plain Broadcast names the method.
    queue_.Queue(gossip::Broadcast{Bytes(text.begin(), text.end()), std::nullopt, nullptr});
  }
  void SetNumMembers(int n) { numMembers_ = n; }
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    return msgs_;
  }
  // The state is compared for leave events only. Those carry Left or Dead, so a caller counting
  // them has to pass the state; the default would match none.
  int Count(char kind, const std::string& name, Member::State state = Member::State::Alive) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [k, m] : events_)
      n += k == kind && m.name == name && (kind != 'l' || m.state == state);
    return n;
  }

  Bytes NodeMeta(size_t) override { return {1, 2, 3}; }
  void NotifyMsg(std::span<const uint8_t> msg) override {
    std::lock_guard lock(mu_);
    msgs_.emplace_back(msg.begin(), msg.end());
  }
  std::vector<Bytes> GetBroadcasts(size_t overhead, size_t limit) override {
    return queue_.Get(overhead, limit);
  }
  Bytes LocalState(bool) override { return {}; }
  void MergeRemoteState(std::span<const uint8_t>, bool) override {}
  void NotifyJoin(const Member& m) override { record('j', m); }
  void NotifyLeave(const Member& m) override { record('l', m); }
  void NotifyUpdate(const Member& m) override { record('u', m); }

 private:
  void record(char kind, const Member& m) {
    std::lock_guard lock(mu_);
    events_.emplace_back(kind, m);
  }
  BroadcastQueue queue_;
  // Atomic, because the test thread sets it while the membership may be asking for broadcasts on
  // its own sequence.
  std::atomic<int> numMembers_{1};
  mutable std::mutex mu_;
  std::vector<std::string> msgs_;
  std::vector<std::pair<char, Member>> events_;
};

bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
  return testsupport::Eventually(pred, limit, 20ms);
}

// The membership is declared last so that it is destroyed first, while the recorder and the log
// that its callbacks write to still exist.
struct Instance {
  std::string addr;
  Recorder rec;
  std::vector<std::string> logs;
  std::mutex logMu;
  std::unique_ptr<Membership> m;

  int LogCount(std::string_view msg) {
    std::lock_guard lock(logMu);
    return int(std::count(logs.begin(), logs.end(), msg));
  }
};

class GossipUdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      // The log callback keeps this reference. It stays valid as the vector grows, because the
      // Instance itself lives on the heap.
      auto& in = *nodes_.emplace_back(std::make_unique<Instance>());
      in.addr = "127.0.0." + std::to_string(i + 1);
      Config cfg;
      cfg.name = "node-" + std::to_string(i + 1);
      cfg.bind_addr = in.addr;
      cfg.bind_port = kPort;
      cfg.key = GossipKey("loopback cluster");
      cfg.delegate = &in.rec;
      cfg.events = &in.rec;
      cfg.log = [&in](std::string_view, std::string_view msg, auto) {
        std::lock_guard lock(in.logMu);
        in.logs.emplace_back(msg);
      };
      auto m = Membership::Create(rt_, std::move(cfg));
      ASSERT_TRUE(m) << "gossip on " << in.addr << ":" << kPort
                     << " (is the port taken?): " << m.error();
      in.m = std::move(*m);
    }
  }
  void TearDown() override {
    // Memberships are shut down before the runtime they work on is stopped. A failed assertion in
    // SetUp leaves an Instance without a membership, hence the null check.
    for (auto& n : nodes_) {
      if (n->m) n->m->Shutdown();
    }
    nodes_.clear();
    rt_.Stop();
  }
  bool allSee(std::initializer_list<int> which, int n) {
    for (int i : which) {
      if (nodes_[i]->m->NumMembers() != n) return false;
    }
    return true;
  }

  net::Runtime rt_{2};
  std::vector<std::unique_ptr<Instance>> nodes_;
};

TEST_F(GossipUdpTest, ThreeNodesJoinSpreadALeaveAndDetectACrash) {
  for (int i : {1, 2}) {
    auto r = nodes_[i]->m->Join({"127.0.0.1:27946"});
    ASSERT_TRUE(r) << r.error();
    // The result counts peers reached, not members learned: node-3 also gets 1, although node-1
    // may already know node-2.
    EXPECT_EQ(*r, 1);
  }
  ASSERT_TRUE(eventually([&] { return allSee({0, 1, 2}, 3); }));
  EXPECT_EQ(nodes_[1]->m->LocalGossipAddr(), "127.0.0.2:27946");
  for (const Member& m : nodes_[0]->m->Members()) {
    EXPECT_EQ(m.port, kPort);
    EXPECT_EQ(m.meta, (Bytes{1, 2, 3}));
  }

  // The recorder's queue takes its member count from the test, not from the membership, and would
  // otherwise go on seeing 1.
  for (auto& n : nodes_) n->rec.SetNumMembers(3);
  nodes_[0]->rec.Broadcast(R"({"env":1})");
  ASSERT_TRUE(eventually([&] {
    return nodes_[1]->rec.Messages().size() == 1 && nodes_[2]->rec.Messages().size() == 1;
  }));
  EXPECT_EQ(nodes_[2]->rec.Messages()[0], R"({"env":1})");

  ASSERT_TRUE(nodes_[2]->m->Leave(5000ms));
  ASSERT_TRUE(eventually([&] {
    // A leaver sends the death notice in its own name, which receivers record as Left; the crash
    // below has to end as Dead.
    return nodes_[0]->rec.Count('l', "node-3", Member::State::Left) == 1 &&
           nodes_[1]->rec.Count('l', "node-3", Member::State::Left) == 1;
  }));
  nodes_[2]->m->Shutdown();

  nodes_[1]->m->Shutdown();  // no leave: a crash as the others see it
  // Nobody announces this one: node-1 has to miss an ack, suspect node-2 and let the suspicion run
  // out.
  ASSERT_TRUE(
      eventually([&] { return nodes_[0]->rec.Count('l', "node-2", Member::State::Dead) == 1; }));
  EXPECT_EQ(nodes_[0]->m->NumMembers(), 1);
}

TEST_F(GossipUdpTest, GarbageIsDroppedUnparsedWithOneLogLine) {
  ASSERT_TRUE(nodes_[1]->m->Join({"127.0.0.1:27946"}));
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(
      io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  boost::asio::ip::udp::endpoint to(boost::asio::ip::make_address("127.0.0.2"), kPort);
  std::vector<std::string> garbage = {"hello\n", std::string(1, '\x01') + std::string(40, 'x'),
                                      std::string(1400, '\xff')};
  for (int i = 0; i < 50; ++i) {
    // The three shapes take turns, so the 50 packets are 17, 17 and 16 of them.
    const std::string& g = garbage[size_t(i) % garbage.size()];
    s.send_to(boost::asio::buffer(g), to);
  }
  ASSERT_TRUE(eventually([&] { return nodes_[1]->m->GetStats().auth_failures == 50; }));
  // Zero here shows that the packets were refused when opened and did not reach the decoder.
  EXPECT_EQ(nodes_[1]->m->GetStats().malformed, 0u);
  // All 50 come from one IP address, and the log line is limited to one per address in ten
  // seconds.
  EXPECT_EQ(nodes_[1]->LogCount("gossip: dropped unauthenticated packet"), 1);
  EXPECT_EQ(nodes_[1]->m->NumMembers(), 2);
}

TEST_F(GossipUdpTest, TakenPortFailsCreate) {
  Recorder rec;
  Config cfg;
  cfg.name = "node-9";
  // SetUp has already bound this address and port for node-2, so the second bind must fail.
  cfg.bind_addr = "127.0.0.2";
  cfg.bind_port = kPort;
  cfg.delegate = &rec;
  cfg.events = &rec;
  auto m = Membership::Create(rt_, std::move(cfg));
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Message().find("address already in use"), std::string::npos) << m.error();
}

}  // namespace
}  // namespace nvr::gossip
