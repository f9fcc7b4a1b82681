/*
 * Checks the camera status watcher from the bottom up: key strings, push data and camera events as
 * plain calls, then whole passes of the running loop over a real migrated store. The loop has its
 * own thread but sleeps on a fake clock, so a test sets the capture statuses, advances the clock
 * by one interval and waits until the loop sleeps again. What the pass pushed, stored and queued
 * is read as the difference since the previous read. Passes build on each other, because the
 * watcher compares each status with the last one it saw.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/api/push/status_watcher.h"
#include "server/internal/storage/storage.h"
#include "server/internal/storage/storage_testing.h"
#include "server/internal/storage/store.h"
#include "test/support/api_testing.h"
#include "test/support/temp_dir.h"

namespace nvr::api {
namespace {

using models::Json;
using models::UUID;

const UUID kNode = *UUID::Parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
const UUID kCam = *UUID::Parse("11111111-2222-4333-8444-555555555555");

// Only the streams' errors enter the key: the second case has "camera-level" on the camera and
// "401" on its stream, and gives "error|error:401". A camera without streams has a key with no
// "|", and snapshotState must then return the whole key.
TEST(StatusSnapshot, KeysAndStates) {
  struct Case {
    capture::CameraStatus status;
    std::string key;
  };
  const std::vector<Case> cases = {
      {{.State = "recording", .Streams = {{.State = "recording"}}}, "recording|recording"},
      {{.State = "error", .Error = "camera-level", .Streams = {{.State = "error", .Error = "401"}}},
       "error|error:401"},
      {{.State = "connecting"}, "connecting"},
      {{.State = "recording", .Streams = {{.State = "recording"}, {.State = "connecting"}}},
       "recording|recording|connecting"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusSnapshot(c.status), c.key);
    EXPECT_EQ(snapshotState(c.key), c.status.State) << c.key;
  }
}

// Compares the serialized text, so the order of the keys is fixed along with their presence. An
// empty error or stream list must leave no key at all, not an empty value.
TEST(CameraStatusData, LeavesOutEmptyErrorAndStreams) {
  EXPECT_EQ(cameraStatusData({.CameraID = kCam, .State = "connecting"}).dump(),
            R"({"camera_id":"11111111-2222-4333-8444-555555555555","state":"connecting"})");
  EXPECT_EQ(cameraStatusData({.CameraID = kCam,
                              .State = "error",
                              .Error = "401",
                              .Streams = {{.StreamID = 7,
                                           .Role = "main",
                                           .State = "error",
                                           .Error = "401",
                                           .URL = "rtsp://127.0.0.1/main"}}})
                .dump(),
            R"({"camera_id":"11111111-2222-4333-8444-555555555555","state":"error","error":"401",)"
            R"("streams":[{"stream_id":7,"role":"main","state":"error","error":"401",)"
            R"("url":"rtsp://127.0.0.1/main"}]})");
}

TEST(RecordCameraStateEvent, WritesOnlineErrorOfflineAndNothingElse) {
  testsupport::TempDir dir("nvr-status");
  auto pool = storage::testing::OpenMigrated(dir.Path() / "nvr.db");
  ASSERT_TRUE(pool);
  storage::store st(pool);
  auto sink = std::make_shared<testing::MemoryLog>();
  FakeClock clock;
  // Four states go in and three rows come out, because "connecting" has no event type.
  for (std::string_view state : {"recording", "connecting", "error", "offline"}) {
    recordCameraStateEvent(Context(), st, testing::LoggerTo(sink), clock, kNode, state,
                           state == "error" ? "401" : "", kCam);
  }
  auto evs = st.ListCameraEvents(Context(), kCam, 0, "", 10);
  ASSERT_TRUE(evs) << evs.error();
  std::vector<std::string> got;
  for (const models::CameraEvent& e : *evs) {
    EXPECT_EQ(e.NodeID, kNode);
    EXPECT_EQ(e.CreatedAt, clock.Now());
    got.push_back(e.EventType + (e.Message.empty() ? "" : ":" + e.Message));
  }
  // The fake clock does not move during the writes, so all rows carry the same time and cannot be
  // told apart by it; sorting keeps the comparison free of the store's order.
  std::ranges::sort(got);
  EXPECT_EQ(got, (std::vector<std::string>{"error:401", "offline", "online"}));
  // recordCameraStateEvent returns nothing, so a failed insert would show only as this log line.
  EXPECT_TRUE(sink->WithMsg("insert camera state event").empty());
}

// The store's camera groups, with a membership load that can be made to fail
// and that counts its calls.
class MembershipsOf final : public storage::CameraGroupStore {
 public:
  explicit MembershipsOf(storage::CameraGroupStore& s) : s_(s) {}
  // Atomic, as is the counter below, because the test's thread uses them while the watcher's
  // thread runs the load.
  std::atomic<bool> fail{false};
  std::atomic<int> loads{0};

  Result<std::map<UUID, std::vector<models::CameraGroupRef>>> ListAllCameraGroupMemberships(
      const Context& ctx) override {
    // Counted before the failure check, so a load that fails counts too.
    ++loads;
    if (fail) return Fail("database is locked");
    return s_.ListAllCameraGroupMemberships(ctx);
  }
  Status CreateCameraGroup(const Context& ctx, const models::CameraGroup& g) override {
    return s_.CreateCameraGroup(ctx, g);
  }
  Status DeleteCameraGroup(const Context& ctx, const UUID& id) override {
    return s_.DeleteCameraGroup(ctx, id);
  }
  Result<models::CameraGroup> GetCameraGroup(const Context& ctx, const UUID& id) override {
    return s_.GetCameraGroup(ctx, id);
  }
  Result<std::vector<models::CameraGroupRef>> GetCameraGroupsForCamera(const Context& ctx,
                                                                       const UUID& id) override {
    return s_.GetCameraGroupsForCamera(ctx, id);
  }
  Result<storage::MaybeList<models::Schedule>> GetSchedulesForCamera(const Context& ctx,
                                                                     const UUID& id) override {
    return s_.GetSchedulesForCamera(ctx, id);
  }
  Result<storage::MaybeList<models::CameraGroup>> ListCameraGroups(const Context& ctx) override {
    return s_.ListCameraGroups(ctx);
  }
  Result<storage::MaybeList<models::Camera>> ListCamerasByCameraGroups(
      const Context& ctx, const std::vector<UUID>& ids) override {
    return s_.ListCamerasByCameraGroups(ctx, ids);
  }
  Status SetCameraGroupMembers(const Context& ctx, const UUID& groupID,
                               const std::vector<UUID>& cameraIDs) override {
    return s_.SetCameraGroupMembers(ctx, groupID, cameraIDs);
  }
  Status UpdateCameraGroup(const Context& ctx, const models::CameraGroup& g) override {
    return s_.UpdateCameraGroup(ctx, g);
  }
  Status UpsertCameraGroup(const Context& ctx, const models::CameraGroup& g) override {
    return s_.UpsertCameraGroup(ctx, g);
  }

 private:
  // Not owned: the wrapped store must outlive this object.
  storage::CameraGroupStore& s_;
};

capture::CameraStatus status(const UUID& id, std::string state, std::string err = "") {
  return testing::OneStreamStatus(id, std::move(state), std::move(err));
}

// The watcher over a real store, with "door" in camera group "lobby", "yard"
// in no group, and "ghost" captured but missing from the store. Passes run
// on simulated time.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = storage::testing::OpenMigrated(dir_.Path() / "nvr.db");
    ASSERT_TRUE(pool_);
    db_ = storage::New(pool_);
    memberships_ = std::make_unique<MembershipsOf>(*db_);
    auto cams = testing::AddLobbyCameras(*db_);
    door_ = cams.door;
    yard_ = cams.yard;
    lobby_ = cams.lobby;

    // Only the group store goes through the counting wrapper; cameras and camera events use the
    // store directly. The designated initializers must keep the order in which statusWatcherDeps
    // declares its fields.
    watcher_ =
        std::make_unique<cameraStatusWatcher>(statusWatcherDeps{.capture = &capture_,
                                                                .cameras = db_.get(),
                                                                .cameraGroups = memberships_.get(),
                                                                .cameraEvents = db_.get(),
                                                                .clients = &push_,
                                                                .incidents = &incidents_,
                                                                .nodeID = kNode,
                                                                .log = testing::LoggerTo(log_),
                                                                .clock = &clock_});
    watcher_->Start(Context());
    // The loop sleeps before its first pass, so no pass has run when this returns and the first
    // tick supplies the first statuses seen. Without the wait, tick could count 0 sleeps, take
    // this initial sleep for the end of its pass and return too early.
    waitForSleeps(1);
  }
  void TearDown() override {
    // Null when SetUp failed before it built the watcher. The destructor's later Stop is then a
    // no-op.
    if (watcher_) watcher_->Stop();
  }

  // Polls in real time, 3000 times 10 ms or about 30 s at most, because the loop runs on another
  // thread even though its clock is simulated.
  void waitForSleeps(size_t n) {
    for (int i = 0; i < 3000 && clock_.Sleeps().size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(clock_.Sleeps().size(), n) << "the watcher is not waiting for its next tick";
  }
  // One tick over `statuses`; returns once the pass is done.
  void tick(std::vector<capture::CameraStatus> statuses) {
    // Set before the clock moves, so that the pass it wakes already sees these statuses.
    capture_.Set(std::move(statuses));
    // Read before Advance: a fast pass could otherwise have added its next sleep to n, and the
    // wait for n + 1 would be for a sleep that needs another advance.
    size_t n = clock_.Sleeps().size();
    clock_.Advance(kStatusWatchInterval);
    waitForSleeps(n + 1);
  }

  // Everything the passes produced since the last call, each sorted: pushes,
  // camera events ("<name> <type>[:message]") and incident inputs.
  using Strings = std::vector<std::string>;
  struct Output {
    Strings pushes, events, incidents;
  };
  // The fakes keep their full history, so pushes and incident inputs are cut at the count already
  // returned, while camera events are cut at the highest ID already seen.
  Output take() {
    Output out;
    auto pushes = push_.Lines();
    out.pushes.assign(pushes.begin() + long(pushes_), pushes.end());
    pushes_ = pushes.size();
    auto incidents = incidents_.Lines();
    out.incidents.assign(incidents.begin() + long(incidents_n_), incidents.end());
    incidents_n_ = incidents.size();
    // Kept apart from lastEvent_ until both cameras are read. With lastEvent_ at 3, a door event 5
    // and a yard event 4, raising the mark straight after the door would drop the yard's event.
    int64_t newest = lastEvent_;
    for (auto [id, name] : {std::pair{door_, "door"}, std::pair{yard_, "yard"}}) {
      auto evs = db_->ListCameraEvents(Context(), id, 0, "", 100);
      EXPECT_TRUE(evs) << evs.error();
      // A failed listing has already been reported by the expectation above; the empty list lets
      // the rest of the output still be collected.
      for (const models::CameraEvent& e : evs.value_or(std::vector<models::CameraEvent>{})) {
        newest = std::max(newest, e.ID);
        if (e.ID <= lastEvent_) continue;
        out.events.push_back(std::string(name) + " " + e.EventType +
                             (e.Message.empty() ? "" : ":" + e.Message));
      }
    }
    lastEvent_ = newest;
    // The order between cameras is not defined.
    for (Strings* v : {&out.pushes, &out.events, &out.incidents}) std::ranges::sort(*v);
    return out;
  }

  static Strings sorted(Strings v) {
    std::ranges::sort(v);
    return v;
  }
  // The line the fake records for a push. An empty scope, for a camera with no known group, leaves
  // two spaces after "filtered".
  static std::string pushed(const std::string& scope, const Json& data) {
    return "filtered " + scope + " camera_status " + data.dump();
  }
  // Built with the production function, whose exact text CameraStatusData checks on its own.
  static Json statusData(const capture::CameraStatus& s) { return cameraStatusData(s); }
  // A camera that has dropped out of the capture list has no status to describe, so its push holds
  // only the ID and the state, without "streams".
  static Json offlineData(const UUID& id) {
    return Json{{"camera_id", id.String()}, {"state", "offline"}};
  }

  // Members are destroyed in reverse order, so watcher_, declared after all that it points to,
  // goes first, and memberships_ goes before the store it wraps.
  testsupport::TempDir dir_{"nvr-watcher"};
  std::shared_ptr<storage::Pool> pool_;
  std::unique_ptr<storage::Storage> db_;
  std::unique_ptr<MembershipsOf> memberships_;
  UUID door_, yard_, lobby_;
  // Never added to the store, which is what makes the watcher's camera lookup miss.
  const UUID ghost_ = UUID::New();
  testing::FakeCameraStatus capture_;
  testing::FakeClientPush push_;
  testing::FakeCameraStateQueue incidents_;
  std::shared_ptr<testing::MemoryLog> log_ = std::make_shared<testing::MemoryLog>();
  FakeClock clock_;
  std::unique_ptr<cameraStatusWatcher> watcher_;
  // How much of each history take has already returned.
  size_t pushes_ = 0, incidents_n_ = 0;
  int64_t lastEvent_ = 0;
};

using Strings = std::vector<std::string>;

// Each row is one tick of the same watcher, so its expectations depend on the rows before it and
// the rows cannot be reordered. A pass with pushes loads the memberships once however many there
// are, and a pass without changes does not load them.
TEST_F(WatcherTest, ChangesArePushedByGroupRecordedAndHandedToIncidents) {
  const std::string lobby = lobby_.String();
  struct Pass {
    std::string name;
    std::vector<capture::CameraStatus> statuses;
    Strings pushes, events, incidents;
    int loads;
  };
  const auto doorErr = status(door_, "error", "401");
  const auto yardRec = status(yard_, "recording");
  const auto ghostErr = status(ghost_, "error", "timeout");
  const auto doorConn = status(door_, "connecting");
  const auto yardOff = status(yard_, "offline");
  // Incident lines read "<name> <old>-><new> <error>", with a trailing space when there is no
  // error. The ghost's changes are pushed with an empty scope but give no event or incident. A
  // camera that stops being captured is remembered as offline: the door returns as
  // "offline->recording", while the yard, offline both before and after its absence, stays silent.
  const std::vector<Pass> passes = {
      {"first sight is silent",
       {status(door_, "recording"), status(yard_, "connecting"), status(ghost_, "recording")},
       {},
       {},
       {},
       0},
      {"changes",
       {doorErr, yardRec, ghostErr},
       {pushed(lobby, statusData(doorErr)), pushed("", statusData(yardRec)),
        pushed("", statusData(ghostErr))},
       {"door error:401", "yard online"},
       {"door recording->error 401", "yard connecting->recording "},
       1},
      {"same keys", {doorErr, yardRec, ghostErr}, {}, {}, {}, 0},
      {"connecting records no event",
       {doorConn, yardRec, ghostErr},
       {pushed(lobby, statusData(doorConn))},
       {},
       {"door error->connecting "},
       1},
      {"capture stopped, or went offline",
       {yardOff},
       {pushed("", statusData(yardOff)), pushed(lobby, offlineData(door_)),
        pushed("", offlineData(ghost_))},
       {"door offline", "yard offline"},
       {"yard recording->offline ", "door connecting->offline "},
       1},
      {"stopped while offline is silent", {}, {}, {}, {}, 0},
      {"seen again, or for the first time after the first pass",
       {status(door_, "recording"), status(yard_, "offline"), status(ghost_, "connecting")},
       {pushed(lobby, statusData(status(door_, "recording"))),
        pushed("", statusData(status(ghost_, "connecting")))},
       {"door online"},
       {"door offline->recording "},
       1},
  };
  for (const Pass& p : passes) {
    SCOPED_TRACE(p.name);
    // The counter runs on over the whole test, so each row checks only its own increase.
    int loads = memberships_->loads;
    tick(p.statuses);
    Output out = take();
    EXPECT_EQ(out.pushes, sorted(p.pushes));
    EXPECT_EQ(out.events, sorted(p.events));
    EXPECT_EQ(out.incidents, sorted(p.incidents));
    EXPECT_EQ(memberships_->loads - loads, p.loads);
  }
  // One line for each change of the ghost: to "error", to offline when it stops being captured,
  // and to "connecting".
  EXPECT_EQ(log_->WithMsg("camera state change: camera not found (may be deleted)").size(), 3u);
}

// A failed membership load costs only the group scope of the pushes: the events and incident
// inputs are the same as with groups.
TEST_F(WatcherTest, WithoutMembershipsChangesStillCountAndReachUnrestrictedClients) {
  tick({status(door_, "recording"), status(yard_, "recording")});
  take();
  memberships_->fail = true;
  const auto doorErr = status(door_, "error", "401");
  const auto yardOff = status(yard_, "offline");
  tick({doorErr, yardOff});
  Output out = take();
  // The door's push has an empty scope although it belongs to the lobby, since its group could not
  // be read.
  EXPECT_EQ(out.pushes, sorted({pushed("", statusData(doorErr)), pushed("", statusData(yardOff))}));
  EXPECT_EQ(out.events, (Strings{"door error:401", "yard offline"}));
  EXPECT_EQ(out.incidents, (Strings{"door recording->error 401", "yard recording->offline "}));
  // Each push of the pass tried the load again.
  EXPECT_EQ(log_->WithMsg("ws: load camera group memberships").size(), 2u);
  EXPECT_EQ(log_->WithMsg("ws: load camera group memberships")[0]["err"], "database is locked");

  // Only the door gives output: the yard was already offline, so its disappearance changes
  // nothing.
  tick({});
  out = take();
  EXPECT_EQ(out.pushes, (Strings{pushed("", offlineData(door_))}));
  EXPECT_EQ(out.events, (Strings{"door offline"}));
  EXPECT_EQ(out.incidents, (Strings{"door error->offline "}));

  // A failure is not remembered: the next pass with a change loads again, and the door's pushes
  // carry the lobby once more.
  memberships_->fail = false;
  tick({status(door_, "recording")});
  tick({status(door_, "error", "401")});
  // One take covers both ticks, so the two pushes are compared sorted and their order in time is
  // not checked.
  EXPECT_EQ(take().pushes, sorted({pushed(lobby_.String(), statusData(status(door_, "recording"))),
                                   pushed(lobby_.String(), statusData(doorErr))}));
}

}  // namespace
}  // namespace nvr::api
