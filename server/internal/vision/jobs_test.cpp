/*
 * Checks both ends of the analyzer exchange without a connection: the job message built from a
 * JobSpec, and the event built from a result. The job cases look mainly at which submessages are
 * present, since a receiver can tell an absent one from an empty one. The result cases feed good
 * and malformed verdicts and camera ids through ResultToEvent and expect an event from each of
 * them, never an error.
 */
#include "server/internal/vision/jobs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/internal/vision/results.h"

namespace nvr::vision {
namespace {

namespace v1 = ::vision::v1;

// Runs three jobs through the same presence checks, then reads single values back from the job
// with rules, the only one that sets an analysis, a window and thresholds.
TEST(VisionToProto, FillsEveryFieldAndLeavesOutWhatAJobDoesNotHave) {
  JobSpec withRules{.ID = "cam-1",
                    .Sources = {{.CameraID = "c1", .RTSPURL = "rtsp://h/cameras/c1", .Label = "L"}},
                    .Analysis = {.SceneContext = "ctx",
                                 .Rules = {{.Key = "fire", .Mode = kModePresent, .Severity = 7},
                                           {.Key = "guard", .Mode = kModeAbsent, .Severity = 3}},
                                 .Guidance = "g"},
                    .FPS = 1,
                    .Frames = 3,
                    .MaxEdge = 512,
                    .IntervalSec = 5,
                    .Thresholds = {{"clear_after", 2}, {"severity", 3}}};
  JobSpec zone{.ID = "zone-1",
               .Zone = true,
               .Sources = {{.CameraID = "a"}, {.CameraID = "b"}},
               .Instruction = "look",
               .Schema = "{\"type\":\"object\"}",
               .IntervalSec = 15};
  // Sets both cadences on purpose: TriggerOnly must win and the interval of 5 must not be sent.
  JobSpec triggered{.ID = "cam-2", .IntervalSec = 5, .TriggerOnly = true};

  struct Case {
    std::string name;
    JobSpec desired;
    v1::Kind kind;
    bool hasAnalysis;
    // The oneof member that is set, so one comparison proves both that the right cadence is there
    // and that the other is not.
    v1::CadenceSpec::ModeCase cadence;
  };
  for (const Case& c :
       {Case{"rules", withRules, v1::KIND_CAMERA, true, v1::CadenceSpec::kIntervalSec},
        Case{"zone", zone, v1::KIND_ZONE, false, v1::CadenceSpec::kIntervalSec},
        Case{"trigger only", triggered, v1::KIND_CAMERA, false, v1::CadenceSpec::kTriggerOnly}}) {
    SCOPED_TRACE(c.name);
    v1::Job job = toProto(c.desired);
    EXPECT_EQ(job.id(), c.desired.ID);
    EXPECT_EQ(job.kind(), c.kind);
    EXPECT_EQ(job.has_analysis(), c.hasAnalysis);
    // The zone and the trigger-only job leave FPS, Frames and MaxEdge at 0, and the window must be
    // present all the same.
    EXPECT_TRUE(job.has_window());
    ASSERT_TRUE(job.has_cadence());
    EXPECT_EQ(job.cadence().mode_case(), c.cadence);
    EXPECT_EQ(job.sources_size(), int(c.desired.Sources.size()));
    // The wire form agrees: an absent analysis is not an empty one.
    v1::Job back;
    ASSERT_TRUE(back.ParseFromString(job.SerializeAsString()));
    EXPECT_EQ(back.has_analysis(), c.hasAnalysis);
  }

  v1::Job job = toProto(withRules);
  EXPECT_EQ(job.sources(0).rtsp_url(), "rtsp://h/cameras/c1");
  EXPECT_EQ(job.sources(0).label(), "L");
  EXPECT_EQ(job.window().max_edge(), 512);
  EXPECT_EQ(job.cadence().interval_sec(), 5);
  EXPECT_EQ(job.thresholds().at("severity"), 3);
  ASSERT_EQ(job.analysis().rules_size(), 2);
  // Index 1 is the "guard" rule: rules keep the order of the spec, and the absent mode is the one
  // a lost assignment would turn into the default.
  EXPECT_EQ(job.analysis().rules(1).mode(), v1::MODE_ABSENT);
  EXPECT_EQ(job.analysis().rules(1).severity(), 3);
  EXPECT_EQ(job.analysis().scene_context(), "ctx");
  EXPECT_EQ(toProto(zone).schema(), "{\"type\":\"object\"}");
  EXPECT_EQ(toProto(zone).instruction(), "look");
}

// The package is part of the name gRPC calls by: Manager builds its ListPrimitives path from the
// service's full name, so renaming the package would change the path the analyzer has to answer
// on.
TEST(VisionToProto, SchemaRegistersUnderItsSharedPath) {
  EXPECT_EQ(v1::Job::descriptor()->file()->name(), "vision/v1/analysis.proto");
  EXPECT_EQ(v1::Job::descriptor()->full_name(), "vision.v1.Job");
}

// Camera ids that do not parse are skipped, and the anchor is the first remaining id that is not
// zero. From "nope", zero and b the event keeps zero and b and is anchored at b; from "x" alone it
// keeps no camera and its anchor is the zero id.
TEST(VisionResultToEvent, ReadsTheVerdictAndTheCameras) {
  const std::string a = "aaaaaaaa-0000-0000-0000-000000000001";
  const std::string b = "bbbbbbbb-0000-0000-0000-000000000002";
  const std::string zero = "00000000-0000-0000-0000-000000000000";
  const models::UUID node = models::UUID::New();
  struct Case {
    std::string name;
    std::vector<std::string> cameras;
    std::string verdict;
    int64_t atMs;
    std::vector<std::string> wantCameras;
    std::string wantAnchor;
    bool danger;
    std::string category, reason, storedVerdict;
  };
  // The stored verdict and the fields read from it are separate: valid JSON is kept as it came
  // even when its members have the wrong type, so "danger":"yes" reads as false but stays in the
  // text. Only text that is no JSON, the empty one included, is replaced by null.
  const std::vector<Case> cases = {
      {"danger verdict",
       {a, b},
       R"({"danger":true,"category":"огонь","reason":"пламя"})",
       1500,
       {a, b},
       a,
       true,
       "огонь",
       "пламя",
       R"({"danger":true,"category":"огонь","reason":"пламя"})"},
      {"bad ids skipped, zero id not an anchor",
       {"nope", zero, b},
       R"({"danger":false})",
       0,
       {zero, b},
       b,
       false,
       "",
       "",
       R"({"danger":false})"},
      {"no usable camera", {"x"}, "{}", 0, {}, zero, false, "", "", "{}"},
      {"members of other types",
       {a},
       R"({"danger":"yes","category":5,"reason":null})",
       0,
       {a},
       a,
       false,
       "",
       "",
       R"({"danger":"yes","category":5,"reason":null})"},
      {"not an object: kept, read as nothing", {a}, "[1,2]", 0, {a}, a, false, "", "", "[1,2]"},
      {"not JSON: kept as null", {a}, "danger!", 0, {a}, a, false, "", "", "null"},
      {"empty verdict", {a}, "", 0, {a}, a, false, "", "", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::Result r;
    r.set_job_id("cam-" + a);
    r.set_at_unix_ms(c.atMs);
    // Severity comes from the result's own field and not from the verdict, so 8 must arrive even
    // where the verdict cannot be read.
    r.set_severity(8);
    for (const std::string& id : c.cameras) r.add_camera_ids(id);
    r.set_verdict(c.verdict);
    r.add_evidence()->set_jpeg("\xff\xd8");  // accepted and ignored
    models::VisionEvent ev = ResultToEvent(r, node);
    std::vector<std::string> got;
    for (const models::UUID& id : ev.CameraIDs.value()) got.push_back(id.String());
    EXPECT_EQ(got, c.wantCameras);
    EXPECT_EQ(ev.AnchorCameraID.String(), c.wantAnchor);
    EXPECT_EQ(ev.Danger, c.danger);
    EXPECT_EQ(ev.Category, c.category);
    EXPECT_EQ(ev.Reason, c.reason);
    EXPECT_EQ(ev.Verdict.text, c.storedVerdict);
    // The conversion stores nothing, so the event has no row id yet.
    EXPECT_EQ(ev.ID, 0);
    EXPECT_EQ(ev.Severity, 8);
    EXPECT_EQ(ev.JobID, "cam-" + a);
    EXPECT_EQ(ev.NodeID, node);
    // The time is the analyzer's, in milliseconds since the epoch: 1500 must arrive as 1.5
    // seconds, not cut to 1, and 0 is the epoch itself, not the current time.
    EXPECT_EQ(ev.CreatedAt, Time(std::chrono::milliseconds(c.atMs)));
    // Every event can be embedded as JSON.
    EXPECT_NO_THROW((void)models::Json(ev).dump());
  }
}

}  // namespace
}  // namespace nvr::vision
