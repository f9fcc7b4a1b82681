#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "server/internal/cluster/rebalancer.h"
#include "server/internal/storage/storage.h"
#include "server/internal/storage/storage_testing.h"
#include "test/support/log_capture.h"
#include "test/support/temp_dir.h"

namespace nvr::cluster {
namespace {

using namespace std::chrono_literals;
using models::Camera;
using models::UUID;

// Capture that keeps the set of cameras it captures and refuses, like the
// capture manager, a camera without a main stream URL.
class fakeCapture final : public CameraScheduler {
 public:
  Status PurgeCamera(const UUID& id) override { return Stop(id); }
  Status Start(const Context&, const Camera& cam) override {
    std::lock_guard lock(mu_);
    ++starts_;
    if (cam.MainStreamURL().empty())
      return Fail(Errorf("camera {} has no main stream URL", cam.ID));
    capturing_.insert(cam.ID);
    return Ok();
  }
  Status Stop(const UUID& id) override {
    std::lock_guard lock(mu_);
    capturing_.erase(id);
    return Ok();
  }

  std::set<UUID> Capturing() const {
    std::lock_guard lock(mu_);
    return capturing_;
  }
  int Starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  // The node died: nothing of it captures any more.
  void Kill() {
    std::lock_guard lock(mu_);
    capturing_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::set<UUID> capturing_;
  int starts_ = 0;
};

// The live member list that every test node sees alike.
class fakeCluster {
 public:
  void Set(std::vector<Member> members) {
    std::lock_guard lock(mu_);
    members_ = std::move(members);
  }
  std::vector<Member> Get() const {
    std::lock_guard lock(mu_);
    return members_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Member> members_;
};

class fakeMembership final : public Membership {
 public:
  fakeMembership(const fakeCluster& cluster, Member self)
      : cluster_(cluster), self_(std::move(self)) {}
  std::vector<Member> LiveMembers() const override { return cluster_.Get(); }
  UUID LocalNodeID() const override { return self_.NodeID; }
  std::string LocalNodeName() const override { return self_.Name; }

 private:
  const fakeCluster& cluster_;
  Member self_;
};

UUID numberedID(int n) { return *UUID::Parse(fmt::format("7d3c1a52-0000-4000-8000-{:012d}", n)); }

const Time kCreated = *ParseTime("2026-01-01T00:00:00Z");

Camera cameraRow(int n, bool enabled = true, bool withStream = true) {
  Camera c{.ID = numberedID(n),
           .Name = fmt::format("cam-{:02d}", n),
           .Enabled = enabled,
           .CreatedAt = kCreated,
           .UpdatedAt = kCreated};
  c.Streams.emplace();
  if (withStream) {
    c.Streams->push_back({.URL = fmt::format("rtsp://127.0.0.1:8554/cam{}", n), .Role = "main"});
  }
  return c;
}

// One node of the test cluster: its own database file, capture and log.
struct testNode {
  testNode(const fakeCluster& cluster, Member m, const std::filesystem::path& dbFile, Clock& clock)
      : self(std::move(m)),
        pool(storage::testing::OpenMigrated(dbFile)),
        store(storage::New(pool)),
        lines(std::make_shared<testsupport::LogCapture>()),
        membership(cluster, self),
        rb(membership, *store, capture, log::Logger(log::JsonLines(lines, "test")), clock) {}

  std::map<UUID, UUID> storedOwners() {
    std::map<UUID, UUID> out;
    auto cams = store->ListCameras(Context());
    EXPECT_TRUE(cams && cams->has_value());
    if (cams && cams->has_value()) {
      for (const Camera& c : **cams) out[c.ID] = c.AssignedNodeID;
    }
    return out;
  }
  int logged(std::string_view msg) const {
    int n = 0;
    for (const std::string& l : lines->Lines()) {
      if (l.find(fmt::format(R"("msg":"{}")", msg)) != std::string::npos) ++n;
    }
    return n;
  }
  bool loggedWith(std::string_view msg, std::string_view attr) const {
    for (const std::string& l : lines->Lines()) {
      if (l.find(fmt::format(R"("msg":"{}")", msg)) != std::string::npos &&
          l.find(attr) != std::string::npos)
        return true;
    }
    return false;
  }

  Member self;
  std::shared_ptr<storage::Pool> pool;
  std::unique_ptr<storage::Storage> store;
  std::shared_ptr<testsupport::LogCapture> lines;
  fakeCapture capture;
  fakeMembership membership;
  Rebalancer rb;
};

class RebalancerTest : public ::testing::Test {
 protected:
  testNode& node(int n) {
    auto& slot = nodes_[n];
    if (!slot) {
      Member m{.Name = fmt::format("node-{}", n), .NodeID = numberedID(1000 + n)};
      slot = std::make_unique<testNode>(cluster_, m, dir_.Path() / fmt::format("node{}.db", n),
                                        clock_);
      for (Camera c : cams_) EXPECT_TRUE(slot->store->CreateCamera(Context(), c));
    }
    return *slot;
  }
  void live(std::initializer_list<int> ns) {
    std::vector<Member> members;
    for (int n : ns) members.push_back(node(n).self);
    cluster_.Set(members);
  }
  void passOn(std::initializer_list<int> ns) {
    for (int n : ns) node(n).rb.Rebalance(Context());
  }

  // Every enabled camera is captured by exactly its owner among `ns`, no
  // disabled camera is captured, and each node stored the owner. Returns the
  // owners.
  std::map<UUID, UUID> checkPlacement(std::initializer_list<int> ns) {
    std::vector<Member> members = cluster_.Get();
    std::map<UUID, UUID> owners;
    for (const Camera& c : cams_) {
      SCOPED_TRACE(c.Name);
      const UUID owner = AssignMember(members, c.ID)->NodeID;
      owners[c.ID] = owner;
      for (int n : ns) {
        testNode& t = node(n);
        EXPECT_EQ(t.capture.Capturing().contains(c.ID), c.Enabled && owner == t.self.NodeID)
            << t.self.Name;
        EXPECT_EQ(t.storedOwners()[c.ID], owner) << t.self.Name;
      }
    }
    return owners;
  }

  // Waits until the loop sleeps again after `before` sleeps, in one that
  // asked for at most `atMost`: the loop also sleeps to watch for stalls.
  bool awaitSleep(size_t before, std::chrono::nanoseconds atMost) {
    for (int i = 0; i < 30000; ++i) {
      auto asked = clock_.Sleeps();
      if (asked.size() > before && asked.back() <= atMost && clock_.WaitForSleepers(1, 1ms))
        return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  testsupport::TempDir dir_;
  FakeClock clock_;
  fakeCluster cluster_;
  std::vector<Camera> cams_;
  std::map<int, std::unique_ptr<testNode>> nodes_;
};

// Cameras whose owner changed between two placements went to `gained` or
// came from `lost`; the rest stayed put.
void expectOnlyMoved(const std::map<UUID, UUID>& before, const std::map<UUID, UUID>& after,
                     std::optional<UUID> gained, std::optional<UUID> lost) {
  int moved = 0;
  for (const auto& [cam, owner] : after) {
    if (before.at(cam) == owner) continue;
    ++moved;
    EXPECT_TRUE((gained && owner == *gained) || (lost && before.at(cam) == *lost)) << cam;
  }
  EXPECT_GT(moved, 0);
}

TEST_F(RebalancerTest, OwnershipFollowsMembersAsTheyJoinAndLeave) {
  for (int i = 1; i <= 12; ++i) cams_.push_back(cameraRow(i, /*enabled=*/i % 6 != 0));

  // A lone node owns everything: enabled cameras capture, disabled ones not.
  live({1});
  passOn({1});
  std::map<UUID, UUID> alone = checkPlacement({1});
  EXPECT_TRUE(node(1).loggedWith("rebalance complete", R"("reassigned":12)"));
  EXPECT_EQ(node(1).capture.Starts(), 10);

  // A pass that changes nothing writes nothing and starts again.
  passOn({1});
  EXPECT_EQ(node(1).logged("rebalance complete"), 1);
  EXPECT_EQ(node(1).logged("rebalance: camera reassigned"), 12);
  EXPECT_EQ(node(1).capture.Starts(), 20);

  // node-2 joins: what it wins moves to it on both nodes, the rest stays.
  live({1, 2});
  passOn({1, 2});
  std::map<UUID, UUID> two = checkPlacement({1, 2});
  expectOnlyMoved(alone, two, node(2).self.NodeID, std::nullopt);

  live({1, 2, 3});
  passOn({1, 2, 3});
  std::map<UUID, UUID> three = checkPlacement({1, 2, 3});
  expectOnlyMoved(two, three, node(3).self.NodeID, std::nullopt);

  // node-1 dies: its cameras spread over the others, whose own stay; the
  // stored owner naming the departed node is replaced.
  node(1).capture.Kill();
  live({2, 3});
  passOn({2, 3});
  std::map<UUID, UUID> after = checkPlacement({2, 3});
  expectOnlyMoved(three, after, std::nullopt, node(1).self.NodeID);
}

// A replicated camera update can name another owner in this node's copy while
// this node still records the camera; it stops all the same.
TEST_F(RebalancerTest, StopsEveryCameraItDoesNotOwnWhateverTheStoredOwner) {
  for (int i = 1; i <= 8; ++i) cams_.push_back(cameraRow(i));
  live({1});
  passOn({1});
  ASSERT_EQ(node(1).capture.Capturing().size(), 8u);

  live({1, 2});
  for (const Camera& c : cams_) {
    ASSERT_TRUE(
        node(1).store->UpdateCameraAssignment(Context(), c.ID, node(2).self.NodeID, kCreated));
  }
  passOn({1, 2});
  checkPlacement({1, 2});
}

// A winner without a readable node id leaves its cameras as they are here.
TEST_F(RebalancerTest, WinnerWithoutNodeIDLeavesTheCameraAlone) {
  for (int i = 1; i <= 12; ++i) cams_.push_back(cameraRow(i));
  live({1});
  passOn({1});

  Member anonymous{.Name = "node-x"};
  cluster_.Set({node(1).self, anonymous});
  passOn({1});
  int skipped = 0;
  std::vector<Member> members = cluster_.Get();
  for (const Camera& c : cams_) {
    SCOPED_TRACE(c.Name);
    // Still stored as this node's and still capturing, whoever won.
    EXPECT_EQ(node(1).storedOwners()[c.ID], node(1).self.NodeID);
    EXPECT_TRUE(node(1).capture.Capturing().contains(c.ID));
    if (AssignMember(members, c.ID)->Name == "node-x") {
      ++skipped;
      EXPECT_TRUE(node(1).loggedWith(
          "rebalance: assigned member has no node ID in meta, skipping camera", c.ID.String()));
    }
  }
  EXPECT_GT(skipped, 0);
  EXPECT_EQ(node(1).logged("rebalance: assigned member has no node ID in meta, skipping camera"),
            skipped);
}

TEST_F(RebalancerTest, NoMembersChangesNothing) {
  cams_.push_back(cameraRow(1));
  live({});
  node(1).rb.Rebalance(Context());
  EXPECT_EQ(node(1).logged("rebalance: no live members, skipping"), 1);
  EXPECT_EQ(node(1).capture.Starts(), 0);
  EXPECT_TRUE(node(1).storedOwners()[numberedID(1)].IsNil());
}

// A camera that cannot start or whose owner cannot be stored is logged; the
// pass goes on with the others, and capture follows the owner regardless.
TEST_F(RebalancerTest, FailuresAreLoggedAndThePassGoesOn) {
  cams_ = {cameraRow(1), cameraRow(2, true, /*withStream=*/false), cameraRow(3)};
  testNode& n = node(1);
  ASSERT_TRUE(n.pool->Exec(Context(),
                           fmt::format("CREATE TRIGGER refuse_assignment BEFORE UPDATE OF "
                                       "assigned_node_id ON cameras WHEN NEW.id = '{}' "
                                       "BEGIN SELECT RAISE(ABORT, 'assignment refused'); END",
                                       numberedID(3).String()),
                           {}));
  live({1});
  passOn({1});
  EXPECT_EQ(n.capture.Capturing(), (std::set<UUID>{numberedID(1), numberedID(3)}));
  EXPECT_TRUE(n.loggedWith("rebalance: start capture", numberedID(2).String()));
  EXPECT_TRUE(n.loggedWith("rebalance: update camera assignment", "assignment refused"));
  std::map<UUID, UUID> stored = n.storedOwners();
  EXPECT_EQ(stored[numberedID(1)], n.self.NodeID);
  EXPECT_EQ(stored[numberedID(2)], n.self.NodeID);
  EXPECT_TRUE(stored[numberedID(3)].IsNil());
  EXPECT_TRUE(n.loggedWith("rebalance complete", R"("reassigned":2)"));

  // Tried again at the next pass.
  passOn({1});
  EXPECT_EQ(n.logged("rebalance: start capture"), 2);
  EXPECT_EQ(n.logged("rebalance: update camera assignment"), 2);
}

// The loop runs a pass after its start and after each merged burst of
// requests, on the simulated clock.
TEST_F(RebalancerTest, LoopPassesAtStartAndAfterRequests) {
  for (int i = 1; i <= 3; ++i) cams_.push_back(cameraRow(i));
  testNode& n = node(1);
  live({1});
  Context ctx = Context().WithCancel();
  std::thread loop([&] { n.rb.Run(ctx); });
  auto waitStarts = [&](int want) {
    for (int i = 0; i < 3000 && n.capture.Starts() < want; ++i) std::this_thread::sleep_for(10ms);
    return n.capture.Starts();
  };

  // The start's own request waits out the quiet time.
  ASSERT_TRUE(clock_.WaitForSleepers(1, 30s));
  EXPECT_EQ(n.capture.Starts(), 0);
  clock_.Advance(Rebalancer::kDebounce);
  EXPECT_EQ(waitStarts(3), 3);

  const size_t slept = clock_.Sleeps().size();
  n.rb.NotifyJoin("node-1");  // the local member: no log
  n.rb.NotifyUpdate("node-2");
  n.rb.NotifyLeave("node-2");
  ASSERT_TRUE(awaitSleep(slept, Rebalancer::kDebounce));
  clock_.Advance(Rebalancer::kDebounce);
  EXPECT_EQ(waitStarts(6), 6);

  n.rb.NotifyJoin("node-3");
  ASSERT_TRUE(clock_.WaitForSleepers(1, 30s));
  ctx.Cancel();
  loop.join();
  EXPECT_EQ(n.capture.Starts(), 6);  // no pass after the end of the loop's context

  EXPECT_EQ(n.logged("cluster: node left"), 1);
  EXPECT_TRUE(n.loggedWith("cluster: node left", R"("name":"node-2")"));
  EXPECT_EQ(n.logged("cluster: node joined"), 1);
  EXPECT_TRUE(n.loggedWith("cluster: node joined", R"("name":"node-3")"));
}

// A process that stalled (stopped, starved) may have lost its cameras to the
// peers meanwhile: the loop that wakes far later than it asked runs a pass at
// once, without a request.
TEST_F(RebalancerTest, LoopPassesAtOnceAfterAStall) {
  for (int i = 1; i <= 3; ++i) cams_.push_back(cameraRow(i));
  testNode& n = node(1);
  live({1});
  Context ctx = Context().WithCancel();
  std::thread loop([&] { n.rb.Run(ctx); });
  auto starts = [&](int want) {
    for (int i = 0; i < 300 && n.capture.Starts() < want; ++i) std::this_thread::sleep_for(10ms);
    return n.capture.Starts();
  };
  ASSERT_TRUE(clock_.WaitForSleepers(1, 30s));
  clock_.Advance(Rebalancer::kDebounce);
  ASSERT_EQ(starts(3), 3);

  // Wakes on time: nothing to do.
  size_t slept = clock_.Sleeps().size();
  ASSERT_TRUE(awaitSleep(slept - 1, Rebalancer::kStallCheck));
  slept = clock_.Sleeps().size();
  clock_.Advance(Rebalancer::kStallCheck);
  ASSERT_TRUE(awaitSleep(slept, Rebalancer::kStallCheck));
  EXPECT_EQ(n.capture.Starts(), 3);

  clock_.Advance(Rebalancer::kStallCheck + Rebalancer::kStallLimit + 1s);
  EXPECT_EQ(starts(6), 6);
  EXPECT_EQ(n.logged("rebalance: resumed after a stall, checking ownership"), 1);

  ctx.Cancel();
  loop.join();
}

// A starting node holds placement until it has tried to rejoin its peers:
// requests meanwhile, past the ceiling too, run as one pass when the hold
// ends, here a while after the release.
TEST_F(RebalancerTest, HeldLoopPassesOnlyWhenTheHoldEnds) {
  for (int i = 1; i <= 3; ++i) cams_.push_back(cameraRow(i));
  testNode& n = node(1);
  live({1});
  n.rb.Hold();
  Context ctx = Context().WithCancel();
  std::thread loop([&] { n.rb.Run(ctx); });
  auto starts = [&](int want) {
    for (int i = 0; i < 300 && n.capture.Starts() < want; ++i) std::this_thread::sleep_for(10ms);
    return n.capture.Starts();
  };
  n.rb.NotifyJoin("node-2");
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(Rebalancer::kMaxDelay);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(n.capture.Starts(), 0);

  n.rb.Release(2s);
  EXPECT_TRUE(clock_.WaitForSleepers(1, 30s));
  clock_.Advance(2s - 1ms);
  EXPECT_EQ(starts(1), 0);
  clock_.Advance(1ms);
  EXPECT_EQ(starts(3), 3);

  ctx.Cancel();
  loop.join();
}

}  // namespace
}  // namespace nvr::cluster
