/*
 * Runs the job service against a store and a sink made for tests. World holds a small setup with
 * three cameras, one scenario and one zone; the reconcile tests run passes over it, change
 * something in between and look at the sink calls or the log. The functions that build and compare
 * specs are also called directly. Passes run on the test's own thread at a fixed time, except in
 * the last test, which starts the service's task and uses the real clock.
 */
#include "server/internal/vision/service.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "server/internal/vision/vision_testing.h"
#include "server/pkg/media/relay_auth.h"
#include "test/support/log_capture.h"

namespace nvr::vision {
namespace {

using models::Camera;
using models::UUID;
using testing::FakeConfigStore;
using testsupport::LogCapture;
using testsupport::LoggerTo;
using testing::RecordingSink;
using Calls = std::vector<std::string>;

const UUID kNode = *UUID::Parse("11111111-1111-1111-1111-111111111111");
const UUID kOtherNode = *UUID::Parse("22222222-2222-2222-2222-222222222222");
const UUID kCamA = *UUID::Parse("aaaaaaaa-0000-0000-0000-000000000001");
// B's id text starts with 0 and so sorts before A's, although B comes second in the lists below.
// This makes the sorting visible in the results.
const UUID kCamB = *UUID::Parse("0bbbbbbb-0000-0000-0000-000000000002");
const UUID kCamC = *UUID::Parse("cccccccc-0000-0000-0000-000000000003");
const UUID kGroup = *UUID::Parse("99999999-0000-0000-0000-000000000009");
const Time kNow = Time(std::chrono::seconds(1'700'000'000));

// The stream addresses themselves do not go into a job. They only decide its relay path, which
// ends in /sub when the sub stream has a URL.
Camera camera(UUID id, UUID node, bool sub) {
  Camera c{
      .ID = id, .Name = "cam " + id.String().substr(0, 4), .AssignedNodeID = node, .Enabled = true};
  c.Streams = std::vector<models::CameraStream>{{.URL = "rtsp://10.0.0.1/main", .Role = "main"}};
  if (sub) c.Streams->push_back({.URL = "rtsp://10.0.0.1/sub", .Role = "sub"});
  return c;
}

models::DetectionScenario scenario(std::string key, int severity, std::vector<UUID> cams) {
  return models::DetectionScenario{.ID = UUID::New(),
                                   .PrimitiveKey = std::move(key),
                                   .Mode = "present",
                                   .Severity = severity,
                                   .CameraIDs = std::move(cams),
                                   .Enabled = true};
}

// Two local cameras and one elsewhere, one scenario on all three, and a zone
// over the two local ones.
struct World {
  FakeConfigStore store;
  RecordingSink sink;
  std::shared_ptr<LogCapture> logs = std::make_shared<LogCapture>();
  std::string secret = "secret-1";
  // Declared last, so it is built after the members it refers to and destroyed before them. The
  // lambda reads secret on each pass, so a test can change it between passes.
  Service svc{sink, store, kNode, "relay.local:8555", [this] { return secret; }, LoggerTo(logs)};

  World() {
    store.cameras = {camera(kCamA, kNode, true), camera(kCamB, kNode, false),
                     camera(kCamC, kOtherNode, false)};
    // Camera C is in the scenario but assigned to the other node, so it gets no job here.
    store.scenarios = {scenario("fire", 7, {kCamA, kCamB, kCamC})};
    store.groups = {{.ID = kGroup, .Name = "hall", .CameraIDs = std::vector<UUID>{kCamA, kCamB}}};
    store.zones = {{.GroupID = kGroup, .Enabled = true}};
  }
  Calls pass() {
    // Runs one pass and takes its sink calls, so the next pass starts with an empty record.
    svc.reconcile(Context(), kNow);
    return sink.Take();
  }
};

const std::string kJobA = "cam-" + kCamA.String();
const std::string kJobB = "cam-" + kCamB.String();
const std::string kZone = "zone-" + kGroup.String();

TEST(VisionReconcile, FirstPassUpsertsEveryWantedJobAndLaterPassesOnlyChanges) {
  World w;
  // Upserts go out in the order of the ids, since the wanted jobs are in a sorted map: B before A,
  // and "cam-" before "zone-".
  EXPECT_EQ(w.pass(), (Calls{"upsert " + kJobB, "upsert " + kJobA, "upsert " + kZone}));
  EXPECT_EQ(w.pass(), Calls{});

  JobSpec zone = w.sink.Held(kZone);
  ASSERT_EQ(zone.Sources.size(), 2u);  // sorted by id text: B's id sorts first
  EXPECT_EQ(zone.Sources[0].CameraID, kCamB.String());
  EXPECT_EQ(zone.Instruction, kZoneInstruction);
  EXPECT_EQ(zone.Schema, kVerdictSchema);
  EXPECT_TRUE(zone.Analysis.Rules.empty());
  // A configuration of zeros takes the defaults.
  EXPECT_EQ((std::vector<int>{zone.FPS, zone.Frames, zone.MaxEdge, zone.IntervalSec}),
            (std::vector<int>{1, 5, 512, 15}));
  // The zone's severity threshold has no default, so its 0 is passed on as it is.
  EXPECT_EQ(zone.Thresholds, (std::map<std::string, double>{{"clear_after", 2}, {"severity", 0}}));

  JobSpec a = w.sink.Held(kJobA);
  EXPECT_EQ(a.Sources.at(0).RTSPURL,
            "rtsp://nvr:" + media::RelayPassword("secret-1", kCamA.String()) +
                "@relay.local:8555/cameras/" + kCamA.String() + "/sub");
  EXPECT_EQ(w.sink.Held(kJobB).Sources.at(0).RTSPURL,
            "rtsp://nvr:" + media::RelayPassword("secret-1", kCamB.String()) +
                "@relay.local:8555/cameras/" + kCamB.String());
  EXPECT_EQ((std::vector<int>{a.FPS, a.Frames, a.MaxEdge, a.IntervalSec}),
            (std::vector<int>{1, 3, 512, 5}));
  EXPECT_EQ(a.Thresholds, (std::map<std::string, double>{{"clear_after", 2}, {"severity", 7}}));
}

TEST(VisionReconcile, ChangesBetweenPasses) {
  // The calls are those of the pass after the change. Upserts come before deletes, as in
  // reconcile, and each kind is in the order of the ids.
  struct Case {
    std::string name;
    std::function<void(World&)> change;
    Calls calls;
  };
  auto camA = [](World& w) -> Camera& { return w.store.cameras[0]; };
  const std::vector<Case> cases = {
      {"camera disabled: its job goes, and the zone loses it",
       [&](World& w) { camA(w).Enabled = false; },
       {"upsert " + kZone, "delete " + kJobA}},
      {"camera moved away: its job goes, and the zone is split",
       [&](World& w) { camA(w).AssignedNodeID = kOtherNode; },
       {"delete " + kJobA, "delete " + kZone}},
      {"scenario disabled",
       [](World& w) { w.store.scenarios[0].Enabled = false; },
       {"delete " + kJobB, "delete " + kJobA}},
      {"schedule off at this hour",
       [](World& w) {
         // All seven days and 24 hours are off, so the outcome does not depend on the local time
         // zone in which the time is read.
         w.store.scenarios[0].Schedule =
             std::vector<std::vector<bool>>(7, std::vector<bool>(24, false));
       },
       {"delete " + kJobB, "delete " + kJobA}},
      {"severity changed",
       [](World& w) { w.store.scenarios[0].Severity = 3; },
       {"upsert " + kJobB, "upsert " + kJobA}},
      {"a second rule",
       [](World& w) { w.store.scenarios.push_back(scenario("smoke", 5, {kCamA})); },
       {"upsert " + kJobA}},
      {"a camera's name alone is not compared", [&](World& w) { camA(w).Name = "renamed"; }, {}},
      {"the cluster secret changed: every source changes",
       [](World& w) { w.secret = "secret-2"; },
       {"upsert " + kJobB, "upsert " + kJobA, "upsert " + kZone}},
      {"cameras unreadable: the jobs stay",
       [](World& w) { w.store.camerasErr = Error("disk I/O error"); },
       {}},
      {"scenarios unreadable: the jobs stay",
       [](World& w) { w.store.scenariosErr = Error("disk I/O error"); },
       {}},
      {"groups unreadable: zone jobs go for this pass",
       [](World& w) { w.store.groupsErr = Error("disk I/O error"); },
       {"delete " + kZone}},
      {"zone configs unreadable",
       [](World& w) { w.store.zonesErr = Error("disk I/O error"); },
       {"delete " + kZone}},
      {"zone disabled", [](World& w) { w.store.zones[0].Enabled = false; }, {"delete " + kZone}},
      {"zone instruction set",
       [](World& w) { w.store.zones[0].Instruction = "watch the door"; },
       {"upsert " + kZone}},
      {"zone threshold set",
       [](World& w) { w.store.zones[0].SeverityThreshold = 4; },
       {"upsert " + kZone}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // The first pass hands out all three jobs and its calls are thrown away, so the second shows
    // only the effect of the change. Each case has a World of its own, so changes do not add up.
    w.pass();
    c.change(w);
    EXPECT_EQ(w.pass(), c.calls);
  }
}

TEST(VisionReconcile, LogsSkippedZonesAndFailedReads) {
  World w;
  // B moves to the other node while A stays, so the zone's two enabled cameras are split.
  w.store.cameras[1].AssignedNodeID = kOtherNode;
  w.pass();
  w.pass();
  auto skipped = w.logs->WithMsg("vision zone skipped: cameras split across nodes");
  ASSERT_EQ(skipped.size(), 2u);  // on every pass
  EXPECT_EQ(skipped[0]["group"], kGroup.String());

  World quiet;  // a zone without usable cameras is left out silently
  // The group names only an id that no camera has, so it has no members and addZoneJobs leaves it
  // before the check for a split.
  quiet.store.groups[0].CameraIDs = std::vector<UUID>{UUID::New()};
  quiet.store.cameras[0].Enabled = false;
  quiet.pass();
  EXPECT_TRUE(quiet.logs->WithMsg("vision zone skipped: cameras split across nodes").empty());

  World failing;
  failing.store.camerasErr = Error("disk I/O error");
  failing.pass();
  auto warned = failing.logs->WithMsg("vision reconcile: list cameras");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["err"], "disk I/O error");
  // Nothing of the source URLs, which carry the relay password, reaches the log.
  for (const std::string& line : w.logs->Lines()) {
    // A's job was handed out by w, so its source URL had been built with this password when these
    // lines were written.
    EXPECT_EQ(line.find(media::RelayPassword("secret-1", kCamA.String())), std::string::npos);
  }
}

TEST(VisionJobs, SeverityThresholdIsTheSmallestPositiveRuleSeverityAtMostTen) {
  struct Case {
    std::vector<int> severities;
    double threshold;
  };
  // Zero and negative severities are skipped and the search starts at 10: 0 and 12 give min(10,
  // 12) = 10, -2 and 9 give 9, and a lone 0 leaves 10.
  for (const Case& c : {Case{{7, 3}, 3}, Case{{0, 12}, 10}, Case{{0}, 10}, Case{{-2, 9}, 9}}) {
    std::vector<Rule> rules;
    for (int s : c.severities) rules.push_back({.Key = "k", .Severity = s});
    JobSpec desired = specFromScenarios(rules, ":8555", "s", camera(kCamA, kNode, false));
    EXPECT_EQ(desired.Thresholds.at("severity"), c.threshold)
        << ::testing::PrintToString(c.severities);
  }
}

TEST(VisionJobs, SourceWithoutAdvertisedHostKeepsTheBareListenAddress) {
  Camera c = camera(kCamA, kNode, false);
  c.Streams->push_back({.URL = "", .Role = "sub"});  // a sub stream without URL counts as none
  // The address goes into the URL unchanged, so without a host the port follows the @ directly.
  EXPECT_EQ(sourceURL(":8555", "s", c), "rtsp://nvr:" + media::RelayPassword("s", kCamA.String()) +
                                            "@:8555/cameras/" + kCamA.String());
}

TEST(VisionJobs, RulesFollowEnabledActiveScenariosInOrder) {
  // The disabled scenario stands second in the list below, which shows that skipping it leaves the
  // order of the others as it was.
  auto off = scenario("off", 1, {kCamA});
  off.Enabled = false;
  auto absent = scenario("person", 4, {kCamA});
  absent.Mode = "absent";
  auto shortGrid = scenario("grid", 2, {kCamA});
  shortGrid.Schedule = std::vector<std::vector<bool>>{{false}};  // no row or column: active
  auto rules = rulesByCamera({scenario("fire", 7, {kCamA, kCamB}), off, absent, shortGrid}, kNow);
  ASSERT_EQ(rules[kCamA].size(), 3u);
  EXPECT_EQ(rules[kCamA][0].Key, "fire");
  EXPECT_EQ(rules[kCamA][1].Mode, kModeAbsent);
  EXPECT_EQ(rules[kCamA][2].Key, "grid");
  EXPECT_EQ(rules[kCamB].size(), 1u);
}

TEST(VisionJobs, SpecEqualComparesOnlyWhatTheAnalyzerMustHear) {
  JobSpec base = specFromScenarios({{.Key = "fire", .Severity = 7}}, ":8555", "s",
                                   camera(kCamA, kNode, false));
  struct Case {
    std::string name;
    std::function<void(JobSpec&)> change;
    bool equal;
  };
  // The added source has the same URL as the first, so only the length tells the specs apart. An
  // erased severity threshold reads as 0, against 7 in the base.
  const std::vector<Case> cases = {
      {"label", [](JobSpec& s) { s.Sources[0].Label = "x"; }, true},
      {"camera id", [](JobSpec& s) { s.Sources[0].CameraID = "x"; }, true},
      {"clear_after", [](JobSpec& s) { s.Thresholds["clear_after"] = 9; }, true},
      {"schema", [](JobSpec& s) { s.Schema = "{}"; }, true},
      {"url", [](JobSpec& s) { s.Sources[0].RTSPURL += "x"; }, false},
      {"another source", [](JobSpec& s) { s.Sources.push_back(s.Sources[0]); }, false},
      {"rule mode", [](JobSpec& s) { s.Analysis.Rules[0].Mode = kModeAbsent; }, false},
      {"missing severity threshold", [](JobSpec& s) { s.Thresholds.erase("severity"); }, false},
      {"interval", [](JobSpec& s) { s.IntervalSec = 6; }, false},
      {"instruction", [](JobSpec& s) { s.Instruction = "x"; }, false},
  };
  for (const Case& c : cases) {
    JobSpec changed = base;
    c.change(changed);
    EXPECT_EQ(specEqual(base, changed), c.equal) << c.name;
  }
}

TEST(VisionService, TriggerRequestsCoalesceAndRunEndsWithItsContext) {
  World w;
  Context ctx = Context().WithCancel();
  w.svc.Start(ctx);
  // The service runs on its own task, so the test polls the log, for about five seconds at most.
  // The line is written after the pass has sent its changes.
  for (int i = 0; i < 100 && w.logs->WithMsg("vision reconcile").empty(); ++i) {
    Context().Sleep(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(w.logs->WithMsg("vision reconcile").size(), 1u);
  // Changed only after the first pass is logged: by then it has finished reading the store, and
  // the next read waits for a trigger or the 15 second tick, so the two threads do not touch the
  // scenarios together.
  w.store.scenarios[0].Severity = 2;
  for (int i = 0; i < 5; ++i) w.svc.TriggerReconcile();
  // About ten seconds of polling ends before the next 15 second tick, so the second line has to
  // come from the triggers.
  for (int i = 0; i < 200 && w.logs->WithMsg("vision reconcile").size() < 2; ++i) {
    Context().Sleep(std::chrono::milliseconds(50));
  }
  auto passes = w.logs->WithMsg("vision reconcile");
  ASSERT_EQ(passes.size(), 2u);
  // The new severity changes both camera jobs but not the zone, which has no rules, so two of the
  // three active jobs are sent again.
  EXPECT_EQ(passes[1]["upserted"], 2);
  EXPECT_EQ(passes[1]["active"], 3);
  // Stop cancels the child context made by Start; ctx itself is not cancelled here.
  w.svc.Stop();  // returns: the sink's loop ended with the context too
}

}  // namespace
}  // namespace nvr::vision
