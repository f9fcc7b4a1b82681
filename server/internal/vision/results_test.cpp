/*
 * Checks what happens to an analysis result on its way from the analyzer to the store. CheckResult
 * is tested alone, on one valid result that each case bends in a different way. The handler from
 * NewResultHandler is tested with callbacks that record what reaches them: an accepted result goes
 * to store, then broadcast, then ingest, and a failed store does not stop the other two. Refused
 * results and results beyond a camera's burst never reach the store and share a throttled warning.
 */
#include "server/internal/vision/results.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "server/internal/vision/camera_rate.h"
#include "server/internal/vision/throttled_log.h"

#include "server/internal/vision/vision_testing.h"
#include "test/support/log_capture.h"

namespace nvr::vision {
namespace {

TEST(VisionResultHandler, StoresPushesThenHandsOnEvenWhenStoringFails) {
  struct Case {
    std::string name;
    bool storeFails;
    int64_t wantID;
  };
  for (const Case& c : {Case{"stored", false, 42}, Case{"store failed", true, 0}}) {
    SCOPED_TRACE(c.name);
    auto logs = std::make_shared<testsupport::LogCapture>();
    std::vector<std::string> steps;
    std::vector<int64_t> ids;
    bool ingestHasDeadline = false;
    // The given callback answers with an empty camera list, which still counts as a job of this
    // node. The result below names no camera, so nothing in it is refused.
    ResultHandler handle = NewResultHandler(
        models::UUID::New(), testsupport::LoggerTo(logs),
        {.store = [&](const Context& ctx, models::VisionEvent& e) -> Status {
           steps.push_back("store");
           EXPECT_TRUE(ctx.Deadline().has_value());
           if (c.storeFails) return Fail("database is locked");
           // The event comes by reference so that the store can fill in its ID; broadcast and
           // ingest then see 42. When storing fails this line is not reached and they see 0.
           e.ID = 42;
           return Ok();
         },
         .broadcast =
             [&](const models::VisionEvent& e) {
               steps.push_back("broadcast");
               ids.push_back(e.ID);
             },
         .ingest =
             [&](const Context& ctx, const models::VisionEvent& e) {
               steps.push_back("ingest");
               ids.push_back(e.ID);
               ingestHasDeadline = ctx.Deadline().has_value();
             },
         .given = [](const std::string&) { return JobCameras(std::vector<std::string>{}); }});
    ::vision::v1::Result r;
    r.set_job_id("cam-x");
    r.set_verdict(R"({"danger":true})");
    handle(r);
    EXPECT_EQ(steps, (std::vector<std::string>{"store", "broadcast", "ingest"}));
    EXPECT_EQ(ids, (std::vector<int64_t>{c.wantID, c.wantID}));
    EXPECT_TRUE(ingestHasDeadline);
    auto warned = logs->WithMsg("insert vision event");
    ASSERT_EQ(warned.size(), c.storeFails ? 1u : 0u);
    if (c.storeFails) {
      EXPECT_EQ(warned[0]["err"], "database is locked");
    }
  }
}


// `levels` arrays, one inside the other.
std::string nested(int levels) {
  // Two bytes a level: 33 levels make 66 bytes, far below the size limit, and 100000 levels make
  // 200000, far above it. The second breaks both limits and is reported as too large, so size is
  // checked before depth.
  return std::string(size_t(levels), '[') + std::string(size_t(levels), ']');
}

TEST(VisionResults, RefusedWhenTheNodeCannotKeepThem) {
  struct Case {
    std::string name;
    std::function<void(::vision::v1::Result&, JobCameras&)> change;
    std::string err;
  };
  const std::string kCam = models::UUID::New().String();
  for (const Case& c : {
           Case{"plain", [](auto&, auto&) {}, ""},
           Case{"a verdict that is not JSON is kept as null",
                [](auto&r, auto&) { r.set_verdict("not json"); }, ""},
           Case{"a hundred thousand levels", [](auto&r, auto&) { r.set_verdict(nested(100000)); },
                "verdict: json larger than 8192 bytes"},
           Case{"one level too deep", [](auto&r, auto&) { r.set_verdict(nested(33)); },
                "verdict: json nested deeper than 32 levels"},
           Case{"3 MB",
                [](auto&r, auto&) { r.set_verdict("\"" + std::string(3 << 20, 'x') + "\""); },
                "verdict: json larger than 8192 bytes"},
           Case{"time at the int64 edge",
                [](auto&r, auto&) { r.set_at_unix_ms(std::numeric_limits<int64_t>::max()); },
                "time out of range"},
           Case{"time before 1970", [](auto&r, auto&) { r.set_at_unix_ms(-1); },
                "time out of range"},
           Case{"time unset", [](auto&r, auto&) { r.set_at_unix_ms(0); }, ""},
           Case{"a long job id",
                [](auto&r, auto&) { r.set_job_id(std::string(kMaxResultJobIDBytes + 1, 'j')); },
                "job id longer than 128 bytes"},
           Case{"too many cameras",
                [&](auto&r, auto&) {
                  // The result already names kCam once and the loop adds one more than the limit,
                  // so a limit of 256 gives 258 ids. All of them belong to the job, so only their
                  // number can cause the refusal.
                  for (int i = 0; i <= kMaxResultCameras; ++i) r.add_camera_ids(kCam);
                },
                "more than 256 camera ids"},
           Case{"no camera named", [](auto&r, auto&) { r.clear_camera_ids(); }, ""},
           Case{"a job the node did not give", [](auto&, auto&given) { given.reset(); },
                "job not given by this node"},
           Case{"a camera the job does not have",
                [](auto&r, auto&) { r.add_camera_ids(models::UUID::New().String()); },
                "camera not in the job"},
           Case{"the nil camera", [](auto&r, auto&) { r.add_camera_ids(models::UUID().String()); },
                "camera not in the job"},
           Case{"no camera id at all", [](auto&r, auto&) { r.add_camera_ids("not an id"); },
                "camera not in the job"},
       }) {
    SCOPED_TRACE(c.name);
    ::vision::v1::Result r;
    // This starting result passes every check, as the plain case shows, so an error can come only
    // from the one change the case makes.
    r.set_job_id("cam-" + kCam);
    r.set_at_unix_ms(1700000000000);
    r.add_camera_ids(kCam);
    r.set_verdict(R"({"danger":true,"reason":"smoke"})");
    JobCameras given = std::vector<std::string>{kCam};
    c.change(r, given);
    Status st = CheckResult(r, given);
    EXPECT_EQ(st ? "" : st.error().Message(), c.err);
  }
}

// Refused results and each camera's flood are dropped before the store, with
// one warning a window that counts the rest; the next result is taken.
TEST(VisionResultHandler, DropsRefusedResultsAndFloodsWithAThrottledWarning) {
  auto logs = std::make_shared<testsupport::LogCapture>();
  FakeClock clock;
  std::vector<std::string> stored;
  ResultHandler handle =
      NewResultHandler(models::UUID::New(), testsupport::LoggerTo(logs),
                       {.store = [&](const Context&, models::VisionEvent& e) -> Status {
                          stored.push_back(e.AnchorCameraID.String());
                          return Ok();
                        },
                        .broadcast = [](const models::VisionEvent&) {},
                        .ingest = [](const Context&, const models::VisionEvent&) {},
                        .given =
                            [](const std::string& job) {
                              // Cuts the four characters of "cam-" off the job id, so each job has
                              // exactly the camera its result names.
                              return JobCameras(std::vector<std::string>{job.substr(4)});
                            }},
                       clock);
  const std::string a = models::UUID::New().String(), b = models::UUID::New().String();
  auto result = [](const std::string& cam, const std::string& verdict) {
    ::vision::v1::Result r;
    r.set_job_id("cam-" + cam);
    r.add_camera_ids(cam);
    r.set_verdict(verdict);
    return r;
  };
  // Refused results take nothing from the camera's bucket: after these three, camera a still gets
  // its full burst through. The fake clock stands still meanwhile, so no room is given back.
  for (int i = 0; i < 3; ++i) handle(result(a, nested(100000)));
  EXPECT_TRUE(stored.empty());
  for (int i = 0; i < 100; ++i) handle(result(a, "{}"));
  EXPECT_EQ(stored.size(), size_t(kResultBurst));
  // Camera b has a bucket of its own, so the flood from a does not hold it back.
  handle(result(b, "{}"));
  EXPECT_EQ(stored.size(), size_t(kResultBurst) + 1);

  auto dropped = logs->WithMsg("vision result dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["level"], "WARN");
  EXPECT_EQ(dropped[0]["err"], "verdict: json larger than 8192 bytes");
  EXPECT_EQ(dropped[0]["suppressed"], 0);

  clock.Advance(kLogWindow);
  handle(result(a, "{}"));  // the bucket gave back ten results meanwhile
  EXPECT_EQ(stored.size(), size_t(kResultBurst) + 2);
  // This drop falls in a new log window, so it is logged, and its line counts the silent ones
  // before it: two of the three oversized results and the 100 - kResultBurst that were over the
  // burst.
  handle(result(a, nested(33)));
  dropped = logs->WithMsg("vision result dropped");
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[1]["suppressed"], 2 + 100 - kResultBurst);
}

}  // namespace
}  // namespace nvr::vision
