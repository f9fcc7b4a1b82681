/*
 * Checks the engine end to end against a store held in memory and a clock moved by hand. Most
 * camera and analysis cases are scripts: a list of steps runs on a new harness, then the stored
 * incidents and, where given, the deliveries are compared as lines of text. Camera changes are
 * handled on the engine's own worker, so each step ends by queueing a marker camera and waiting
 * until the store sees its key; only then are results stable enough to read. Analysis verdicts and
 * operator calls run on the test's thread and need no such wait.
 */
#include "server/internal/incident/engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test/support/log_capture.h"

namespace nvr::incident {
namespace {

using namespace std::chrono_literals;
using models::Incident;
using models::UUID;

// Incidents in memory, in insertion order. One insert can be made to fail;
// reads of one incident can be held at a gate; lookups of the marker key are
// counted (the harness's sync point with the worker).
class FakeStore final : public Store {
 public:
  Result<std::optional<Incident>> FindOpenIncidentByDedup(const Context&,
                                                          std::string_view key) override {
    std::lock_guard lock(mu_);
    // Answers "nothing open", so the marker's recovery ends here and leaves neither an incident
    // nor a delivery behind.
    if (key == markerKey) {
      ++markerSeen_;
      cv_.notify_all();
      return std::optional<Incident>();
    }
    // Newest row first, closed ones skipped. After down, up, down of one camera two rows share its
    // key, and the second, still open, is the one returned.
    for (auto it = rows_.rbegin(); it != rows_.rend(); ++it) {
      if (it->DedupKey == key && !models::IsTerminal(it->Status)) return std::optional(*it);
    }
    return std::optional<Incident>();
  }
  Result<std::optional<Incident>> GetIncident(const Context&, const UUID& id) override {
    std::unique_lock lock(mu_);
    // The wait gives up mu_, so other store calls can go ahead while this read is parked. The row
    // is looked up only after the release, so the caller gets its state at that time.
    if (holdGet_) {
      inGet_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !holdGet_; });
    }
    for (const Incident& i : rows_) {
      if (i.ID == id) return std::optional(i);
    }
    return std::optional<Incident>();
  }
  Status InsertIncident(const Context&, const Incident& i) override {
    std::lock_guard lock(mu_);
    // Fails before anything is stored, and uses up one planned failure per call, so the insert
    // after the last planned one succeeds.
    if (failInserts_ > 0) {
      --failInserts_;
      return Fail("disk I/O error");
    }
    rows_.push_back(i);
    return Ok();
  }
  // Replaces the whole row in place: insertion order, on which the expected lists depend, survives
  // updates. An unknown id is an error, not an insert.
  Status UpdateIncident(const Context&, const Incident& i) override {
    std::lock_guard lock(mu_);
    for (Incident& r : rows_) {
      if (r.ID == i.ID) {
        r = i;
        return Ok();
      }
    }
    return Fail("no rows");
  }

  std::vector<Incident> rows() const {
    std::lock_guard lock(mu_);
    return rows_;
  }
  void failInserts(int n) {
    std::lock_guard lock(mu_);
    failInserts_ = n;
  }
  int markerSeen() const {
    std::lock_guard lock(mu_);
    return markerSeen_;
  }
  bool waitMarker(int n) {
    std::unique_lock lock(mu_);
    // The limit turns a stuck worker into a failed test instead of one that hangs. Counting with
    // >= also covers a marker handled before the wait began.
    return cv_.wait_for(lock, 60s, [&] { return markerSeen_ >= n; });
  }
  void holdGets() {
    std::lock_guard lock(mu_);
    holdGet_ = true;
  }
  bool waitInGet() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return inGet_; });
  }
  void releaseGets() {
    std::lock_guard lock(mu_);
    holdGet_ = false;
    cv_.notify_all();
  }

  // Read by lookups on the worker's thread but written without the lock, so it has to be set
  // before the engine starts and left alone afterwards.
  std::string markerKey;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Incident> rows_;
  int failInserts_ = 0;
  int markerSeen_ = 0;
  bool holdGet_ = false;
  bool inGet_ = false;
};

const UUID kNode = *UUID::Parse("0a000000-0000-4000-8000-000000000001");
const UUID kOtherNode = *UUID::Parse("0b000000-0000-4000-8000-000000000002");

// Twelve enabled cameras of this node, cam01 to cam12, whose ids sort in
// the reverse of their names; a disabled one ("off") and one of another
// node ("away").
struct Harness {
  std::shared_ptr<testsupport::LogCapture> logs = std::make_shared<testsupport::LogCapture>();
  // Declared before the engine, which keeps a reference to it, so that it is destroyed after the
  // engine.
  FakeClock clock;
  // Owned by the engine; the pointer is good only as long as the engine lives.
  FakeStore* store = nullptr;
  std::unique_ptr<Engine> engine;
  std::vector<models::Camera> cams;
  // Its reported recovery makes the engine look up its dedup key, which is how a test learns that
  // the worker has got this far.
  models::Camera marker;
  std::vector<std::string> delivered;  // "new <type>" or "upd <type> <status>"
  std::mutex mu;

  Harness() {
    auto s = std::make_unique<FakeStore>();
    store = s.get();
    // With a minimum severity of 1, a verdict of severity 0 opens nothing and any higher one can.
    engine = std::make_unique<Engine>(std::move(s), 1, log::Logger(log::JsonLines(logs, "test")),
                                      kNode, clock);
    // Runs on the worker's thread for camera changes and on the caller's for verdicts and operator
    // calls, hence the lock around the list.
    engine->SetDeliverFunc([this](const Incident& i, bool isNew) {
      std::lock_guard lock(mu);
      delivered.push_back(isNew ? "new " + i.Type : "upd " + i.Type + " " + i.Status);
    });
    for (int k = 1; k <= 14; ++k) {
      models::Camera c;
      // The first part of the id falls as k grows: cam01 gets 000000fe, cam12 gets 000000f3. A
      // list left in order of arrival therefore differs from one sorted by id.
      c.ID = *UUID::Parse(fmt::format("{:08x}-0000-4000-8000-000000000000", 0xff - k));
      c.Name = fmt::format("cam{:02}", k);
      c.Enabled = true;
      c.AssignedNodeID = kNode;
      cams.push_back(c);
    }
    // Steps count cameras from 1, so index 12 is camera 13 in the scripts and index 13 is camera
    // 14.
    cams[12].Name = "off";
    cams[12].Enabled = false;
    cams[13].Name = "away";
    cams[13].AssignedNodeID = kOtherNode;
    marker.ID = UUID::New();
    // Has to come before Start, since the worker's lookups compare against this key.
    store->markerKey = camDownDedup(marker.ID);
    engine->Start(Context::Background());
  }

  // Waits until the worker has handled everything queued so far.
  void sync() {
    // The count is taken before the marker is queued. Taken afterwards, it could already include
    // this marker, and the wait would be for a lookup that never comes.
    int n = store->markerSeen() + 1;
    engine->EnqueueCameraState(marker, "offline", "recording", "");
    ASSERT_TRUE(store->waitMarker(n));
  }
  // Cameras are numbered from 1. A queued change carries no time of its own, so the sync is also
  // what makes the engine date it before a later step moves the clock.
  void state(int cam, std::string_view from, std::string_view to, std::string_view err = "") {
    engine->EnqueueCameraState(cams[cam - 1], from, to, err);
    sync();
  }
  std::vector<std::string> deliveries() {
    std::lock_guard lock(mu);
    return delivered;
  }
  // "<type> <status> <title> / <description>[ / <resolution>]" per incident.
  std::vector<std::string> incidents() const {
    std::vector<std::string> out;
    for (const Incident& i : store->rows()) {
      std::string line = fmt::format("{} {} {} / {}", i.Type, i.Status, i.Title, i.Description);
      if (!i.Resolution.empty()) line += " / " + i.Resolution;
      out.push_back(line);
    }
    return out;
  }
  // The first stored incident of the type, which need not be the newest or an open one.
  std::optional<Incident> ofType(std::string_view type) const {
    for (const Incident& i : store->rows()) {
      if (i.Type == type) return i;
    }
    return std::nullopt;
  }
  // Every verdict has the same job id, so repeated ones concern the same incident; a test that
  // wants separate incidents must change JobID.
  models::VisionEvent verdict(bool danger, int severity, std::string category,
                              std::string reason = "") {
    models::VisionEvent ev;
    ev.ID = 42;
    ev.JobID = "job-1";
    ev.AnchorCameraID = cams[0].ID;
    ev.CameraIDs = std::vector<UUID>{cams[0].ID};
    ev.Danger = danger;
    ev.Severity = severity;
    ev.Category = std::move(category);
    ev.Reason = std::move(reason);
    ev.CreatedAt = clock.Now();
    return ev;
  }
};

using Step = std::function<void(Harness&)>;

// Reports the change as coming from "recording", even for a camera already down. The step keeps
// views of the texts and runs long after this call, so pass string literals, not temporaries.
Step down(int cam, std::string_view state = "offline", std::string_view err = "") {
  return [=](Harness& h) { h.state(cam, "recording", state, err); };
}
// Each camera is handled before the next is queued, so incidents are stored in camera order.
Step downRange(int first, int last) {
  return [=](Harness& h) {
    for (int c = first; c <= last; ++c) h.state(c, "recording", "offline");
  };
}
Step up(int cam, std::string_view from = "offline") {
  return [=](Harness& h) { h.state(cam, from, "recording"); };
}
Step upRange(int first, int last) {
  return [=](Harness& h) {
    for (int c = first; c <= last; ++c) h.state(c, "offline", "recording");
  };
}
// Moves only the fake clock; no real time passes.
Step wait(std::chrono::seconds d) {
  return [=](Harness& h) { h.clock.Advance(d); };
}
Step failNextInsert() {
  return [](Harness& h) { h.store->failInserts(1); };
}
// HandleVision has stored and delivered its result by the time it returns, so no sync follows.
// Success is expected even for verdicts that change nothing.
Step vision(bool danger, int severity, std::string category, std::string reason = "") {
  return [=](Harness& h) {
    EXPECT_TRUE(h.engine->HandleVision(Context(), h.verdict(danger, severity, category, reason)));
  };
}

const std::string kOffline = "Камера недоступна: {} / потеряна связь с камерой";
std::string offline(int cam, std::string_view status = "open") {
  return fmt::format("camera_offline {} ", status) +
         fmt::format(fmt::runtime(kOffline), fmt::format("cam{:02}", cam));
}
// The number is the count in the stored description, which may be lower than the peak or date from
// before the incident was resolved.
std::string mass(std::string_view status, int down, std::string_view resolution = "") {
  std::string s = fmt::format(
      "mass_camera_offline {} Массовый сбой: камеры недоступны / "
      "Недоступно камер: {}",
      status, down);
  if (!resolution.empty()) s += fmt::format(" / {}", resolution);
  return s;
}
std::vector<std::string> offlineRange(int first, int last, std::string_view status = "open") {
  std::vector<std::string> out;
  for (int c = first; c <= last; ++c) {
    // Only the status "resolved" adds the automatic resolution text; other statuses give the bare
    // line.
    std::string s = offline(c, status);
    if (status == "resolved") s += " / auto: камера снова на связи";
    out.push_back(s);
  }
  return out;
}
// Joins expected lists in order, so the left side must hold the incidents stored first.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Script {
  // Becomes part of the test's name, so it must be unique within its suite and made of letters and
  // digits.
  std::string name;
  std::vector<Step> steps;
  std::vector<std::string> incidents;
  std::vector<std::string> deliveries;  // checked when not empty
};

// GoogleTest finds this by the type's namespace and prints the name instead of the raw bytes of
// the script.
void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }

class EngineScripts : public ::testing::TestWithParam<Script> {};

TEST_P(EngineScripts, Run) {
  Harness h;
  for (const Step& s : GetParam().steps) s(h);
  EXPECT_EQ(h.incidents(), GetParam().incidents);
  // An empty list means "not checked", so a script cannot use it to claim that nothing was
  // delivered.
  if (!GetParam().deliveries.empty()) {
    EXPECT_EQ(h.deliveries(), GetParam().deliveries);
  }
}

std::vector<std::string> repeat(std::string s, int n) { return std::vector<std::string>(n, s); }

// Ten downs within 30 s make a mass outage. Cameras 1 to 9 at 0 s and the tenth at exactly 30 s
// still count together; at 31 s the first has dropped out, nine remain, and each gets its own
// incident. The mass incident counts all cameras down, but only those without their own incident
// belong to it: with 12 down, the return of 10 and 11 lowers it to 10, and that of 12 resolves it
// although nine are still down. A failed insert leaves the camera marked as down, so only a
// recovery lets it open an incident again.
INSTANTIATE_TEST_SUITE_P(
    Camera, EngineScripts,
    ::testing::Values(
        Script{"NineDownAreNineIncidents",
               {downRange(1, 9)},
               offlineRange(1, 9),
               repeat("new camera_offline", 9)},
        Script{
            "TenthInTheWindowOpensTheMassIncidentInstead",
            {downRange(1, 9), wait(30s), down(10)},
            offlineRange(1, 9) + std::vector{mass("open", 10)},
            repeat("new camera_offline", 9) + std::vector<std::string>{"new mass_camera_offline"}},
        Script{"TenthOutsideTheWindowIsItsOwnIncident",
               {down(1), wait(31s), downRange(2, 10)},
               offlineRange(1, 10)},
        Script{"EleventhUpdatesTheMassIncident",
               {downRange(1, 11)},
               offlineRange(1, 9) + std::vector{mass("open", 11)},
               repeat("new camera_offline", 9) +
                   std::vector<std::string>{"new mass_camera_offline",
                                            "upd mass_camera_offline open"}},
        Script{"OfflineThenErrorIsOneOutage",
               {down(1), down(1, "error", "timeout"), up(1, "error")},
               {offline(1, "resolved") + " / auto: камера снова на связи"}},
        Script{"ErrorTextOrItsDefault",
               {down(1, "error", "rtsp: 401 unauthorized"), down(2, "error")},
               {"camera_error open Камера недоступна: cam01 / rtsp: 401 unauthorized",
                "camera_error open Камера недоступна: cam02 / ошибка камеры"}},
        Script{"ConnectingThenRecordingIsNoRecovery",
               {down(1), [](Harness& h) { h.state(1, "offline", "connecting"); },
                [](Harness& h) { h.state(1, "connecting", "recording"); }, down(1)},
               {offline(1)},
               {"new camera_offline"}},
        Script{"BackAgainResolvesAndTheNextOutageIsNew",
               {down(1), up(1), down(1)},
               {offline(1, "resolved") + " / auto: камера снова на связи", offline(1)}},
        Script{"MassIncidentFollowsItsCamerasBack",
               {downRange(1, 12), upRange(10, 11)},
               offlineRange(1, 9) + std::vector{mass("open", 10)}},
        Script{"LastAggregatedCameraBackResolvesTheMassIncident",
               {downRange(1, 12), upRange(10, 12)},
               offlineRange(1, 9) +
                   std::vector{mass("resolved", 10, "auto: камеры восстановлены")}},
        Script{
            "OwnIncidentBackLeavesTheMassIncidentAlone",
            {downRange(1, 10), up(1)},
            std::vector{offline(1, "resolved") + " / auto: камера снова на связи"} +
                offlineRange(2, 9) + std::vector{mass("open", 10)},
            repeat("new camera_offline", 9) +
                std::vector<std::string>{"new mass_camera_offline", "upd camera_offline resolved"}},
        Script{"DisabledAndForeignCamerasAreNoOutage",
               {down(13), down(14), downRange(1, 8), up(13), up(14)},
               offlineRange(1, 8)},
        Script{"IgnoredCamerasDoNotCountTowardsTheMassOutage",
               {downRange(1, 9), down(13), down(14)},
               offlineRange(1, 9)},
        Script{"FailedInsertIsNotRetriedUntilSeenUp",
               {failNextInsert(), down(1), down(1, "error"), up(1), down(1)},
               {offline(1)}}),
    [](const auto& p) { return p.param.name; });

// One job has one open incident, rewritten by each later danger. Severity 6 followed by 3 in the
// same category changes the stored text but is not delivered; a new category is delivered even at
// the lower severity. A verdict without danger resolves the open incident, and does nothing if
// there is none.
INSTANTIATE_TEST_SUITE_P(
    Vision, EngineScripts,
    ::testing::Values(
        Script{"DangerOpensWithScenarioDescription",
               {vision(true, 5, "fire")},
               {"danger:fire open Опасность: fire / Сработал сценарий детекции: fire"}},
        Script{"SeverityZeroAndNoDangerWithoutIncidentChangeNothing",
               {vision(true, 0, "fire"), vision(false, 0, "")},
               {}},
        Script{"LowerSeverityRewritesWithoutDelivery",
               {vision(true, 6, "fire"), vision(true, 3, "fire", "smoke seen")},
               {"danger:fire open Опасность: fire / smoke seen"},
               {"new danger:fire"}},
        Script{"OtherCategoryIsDelivered",
               {vision(true, 6, "fire"), vision(true, 3, "intrusion")},
               {"danger:intrusion open Опасность: intrusion / Сработал сценарий детекции: "
                "intrusion"},
               {"new danger:fire", "upd danger:intrusion open"}},
        Script{"NoDangerResolves",
               {vision(true, 6, "fire"), vision(false, 0, "")},
               {"danger:fire resolved Опасность: fire / Сработал сценарий детекции: fire / "
                "auto: опасность исчезла"}}),
    [](const auto& p) { return p.param.name; });

TEST(Engine, MassIncidentListsEveryDownCameraSortedByIDText) {
  Harness h;
  downRange(1, 10)(h);
  auto m = h.ofType("mass_camera_offline");
  ASSERT_TRUE(m);
  std::vector<UUID> want;
  for (int c = 0; c < 10; ++c) want.push_back(h.cams[c].ID);
  // Puts cam10 (000000f5) first and cam01 (000000fe) last, the reverse of the order in which they
  // went down.
  std::sort(want.begin(), want.end(),
            [](const UUID& a, const UUID& b) { return a.String() < b.String(); });
  EXPECT_EQ(m->CameraIDs, want);
  EXPECT_EQ(m->Severity, 8);
  EXPECT_EQ(m->Level, "critical");
  // The incident stands for many cameras, so no single one is named; its key is built from the
  // node instead.
  EXPECT_FALSE(m->CameraID);
  EXPECT_EQ(m->DedupKey, "node:" + kNode.String() + ":mass-offline");
  EXPECT_EQ(m->OriginNode, kNode);
}

TEST(Engine, AcknowledgeAndResolveByHand) {
  Harness h;
  const UUID user = UUID::New();
  // Severity 15 is cut to 10, and a nil camera id counts as no camera at all, so neither the
  // single id nor the list is filled. Below, -3 is raised to 0.
  auto inc = h.engine->OpenManual(Context(), "Дым в коридоре", "", 15, UUID(), "hall");
  ASSERT_TRUE(inc);
  EXPECT_EQ(inc->Severity, 10);
  EXPECT_FALSE(inc->CameraID);
  EXPECT_TRUE(inc->CameraIDs.empty());
  EXPECT_EQ(h.engine->OpenManual(Context(), "low", "", -3, std::nullopt, "")->Severity, 0);
  EXPECT_TRUE(Is(h.engine->OpenManual(Context(), "", "", 1, std::nullopt, "").error(),
                 ErrTitleRequired));

  auto acked = h.engine->Ack(Context(), inc->ID, user);
  ASSERT_TRUE(acked);
  EXPECT_EQ(acked->AckedBy, user);
  // Acknowledging twice is an error that carries the stored incident, so a caller can still show
  // its current state.
  auto again = h.engine->Ack(Context(), inc->ID, user);
  ASSERT_FALSE(again);
  ASSERT_TRUE(Is(again.error(), ErrNoChange));
  ASSERT_NE(again.error().Payload<Incident>(), nullptr);
  EXPECT_EQ(*again.error().Payload<Incident>(), *acked);

  auto fp = h.engine->Resolve(Context(), inc->ID, "drill", true, user);
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->Status, "false_positive");
  EXPECT_EQ(fp->AckedBy, user);
  // A false positive is as final as a normal resolution: neither an ack nor a second resolve is
  // accepted.
  EXPECT_TRUE(Is(h.engine->Ack(Context(), inc->ID, user).error(), ErrIncidentClosed));
  EXPECT_TRUE(
      Is(h.engine->Resolve(Context(), inc->ID, "", false, user).error(), ErrIncidentClosed));
  EXPECT_TRUE(Is(h.engine->Ack(Context(), UUID::New(), user).error(), ErrIncidentNotFound));
  // One insert each, the ack and the resolution; the second ack stores nothing.
  EXPECT_EQ(h.deliveries(),
            (std::vector<std::string>{"new manual", "new manual", "upd manual acked",
                                      "upd manual false_positive"}));
}

// Analysis results can open incidents at any rate: their "incident opened"
// lines pass one per window, the next saying how many were left out.
TEST(Engine, IncidentOpenedLinesAreThrottled) {
  Harness h;
  auto openOne = [&](std::string job) {
    models::VisionEvent ev = h.verdict(true, 9, "fire");
    // A job of its own gives each verdict its own dedup key; with a shared one the later verdicts
    // would update the first incident and open nothing.
    ev.JobID = std::move(job);
    ASSERT_TRUE(h.engine->HandleVision(Context(), ev));
  };
  // The clock stands still, so all 1000 openings fall into one window: the first is logged and 999
  // are held back, the number reported by the first line after the window.
  for (int i = 0; i < 1000; ++i) openOne(fmt::format("job-{}", i));
  EXPECT_EQ(h.store->rows().size(), 1000u);
  EXPECT_EQ(h.logs->WithMsg("incident opened").size(), 1u);
  h.clock.Advance(log::Throttle::kWindow);
  openOne("job-last");
  auto lines = h.logs->WithMsg("incident opened");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["suppressed"], 999);
}

// An operator's ack read the incident before the camera came back: the
// auto-resolution must not be overwritten by the ack's stale copy.
TEST(Engine, AckRacingAnAutoResolveEndsResolved) {
  Harness h;
  down(1)(h);
  const UUID id = h.store->rows().at(0).ID;
  h.store->holdGets();
  // Written by the operator thread and read only after the join.
  Result<Incident> acked;
  std::thread op([&] { acked = h.engine->Ack(Context(), id, UUID::New()); });
  // The ack is now parked inside its read-change-write, which holds the engine's lock, so the
  // recovery queued next has to wait for it. Had the worker got ahead, the ack would find a
  // resolved incident and be refused.
  ASSERT_TRUE(h.store->waitInGet());
  h.engine->EnqueueCameraState(h.cams[0], "offline", "recording", "");
  // Gives the worker the chance to overtake the ack if nothing stops it.
  std::this_thread::sleep_for(100ms);
  h.store->releaseGets();
  op.join();
  // The join covers only the ack; the recovery may still be queued or running on the worker.
  h.sync();
  ASSERT_TRUE(acked);
  EXPECT_EQ(h.store->rows().at(0).Status, "resolved");
  EXPECT_EQ(h.deliveries(),
            (std::vector<std::string>{"new camera_offline", "upd camera_offline acked",
                                      "upd camera_offline resolved"}));
}

}  // namespace
}  // namespace nvr::incident
