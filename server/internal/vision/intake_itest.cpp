// What an analyzer sends cannot crash the node or fill its disk or memory:
// the node's vision client and result handler against a fake analyzer that
// sends what it likes, over the real store and the real listing route.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "server/internal/vision/camera_rate.h"
#include "server/internal/vision/fake_analyzer_testing.h"
#include "server/internal/vision/manager.h"
#include "server/internal/vision/results.h"
#include "server/pkg/models/json_bounds.h"
#include "test/support/api_routes_testing.h"
#include "test/support/log_capture.h"

namespace nvr::vision {
namespace {

namespace v1 = ::vision::v1;
using models::Json;
using models::UUID;
using testing::Eventually;

// Beyond a deadline of the node's, the time its session takes to end and
// begin the back-off.
constexpr std::chrono::seconds kSettle{5};

std::string nested(int levels) {
  return std::string(size_t(levels), '[') + std::string(size_t(levels), ']');
}

class VisionIntake : public api::testing::RouteTest {
 protected:
  VisionIntake() {
    loop_ = std::thread([this] { mgr_.Run(runCtx_); });
  }
  ~VisionIntake() override {
    runCtx_.Cancel();
    loop_.join();
  }

  // A camera whose job the node gave the analyzer.
  std::string givenCamera() {
    const std::string cam = UUID::New().String();
    mgr_.Upsert({.ID = "cam-" + cam, .Sources = {{.CameraID = cam}}, .IntervalSec = 5});
    return cam;
  }
  static v1::AnalyzerMessage result(const std::string& job, const std::string& cam,
                                    std::string verdict, int64_t atMillis = 1700000000000) {
    v1::AnalyzerMessage m;
    v1::Result* r = m.mutable_result();
    r->set_job_id(job);
    r->add_camera_ids(cam);
    r->set_at_unix_ms(atMillis);
    r->set_verdict(std::move(verdict));
    return m;
  }
  void send(const std::string& cam, std::string verdict, int64_t atMillis = 1700000000000) {
    analyzer_.Send(result("cam-" + cam, cam, std::move(verdict), atMillis));
  }
  // Waits until an event of the camera is stored.
  bool stored(const std::string& cam) {
    return Eventually([&] {
      auto list = node.db->ListVisionEvents(ctx, {.AnchorCameraID = UUID::Parse(cam)});
      return list && !list->empty();
    });
  }
  int64_t count(const std::string& table) {
    int64_t n = -1;
    EXPECT_TRUE(
        node.pool->QueryRow(ctx, "SELECT count(*) FROM " + table, {}, [&](const storage::Row& r) {
          n = r.Int64(0);
          return Ok();
        }));
    return n;
  }
  int64_t rows() { return count("vision_events"); }

  std::shared_ptr<testsupport::LogCapture> logs_ = std::make_shared<testsupport::LogCapture>();
  FakeClock clock_;  // no time passes: each camera has its burst and no more
  testing::FakeAnalyzer analyzer_;
  Manager mgr_{
      analyzer_.Addr(), testsupport::LoggerTo(logs_),
      NewResultHandler(
          UUID::New(), testsupport::LoggerTo(logs_),
          {.store = [this](const Context& c,
                           models::VisionEvent& e) { return node.db->InsertVisionEvent(c, e); },
           .broadcast = [this](const models::VisionEvent& e) { node.srv->BroadcastVisionEvent(e); },
           .ingest = [this](const Context& c,
                            const models::VisionEvent& e) { node.srv->IngestVision(c, e); },
           .given = [this](const std::string& job) { return mgr_.GivenCameras(job); }},
          clock_),
      clock_};
  Context runCtx_ = Context().WithCancel();
  std::thread loop_;
};

TEST_F(VisionIntake, HostileResultsAreDroppedAndTheSessionGoesOn) {
  ASSERT_TRUE(Eventually([&] { return analyzer_.OpenSessions() == 1; }));
  const std::string hostile = givenCamera(), flooded = givenCamera(), quiet = givenCamera();
  send(hostile, nested(100000));
  for (int i = 0; i < 3; ++i) send(hostile, "\"" + std::string(3 << 20, 'x') + "\"");
  send(hostile, "{}", std::numeric_limits<int64_t>::max());
  for (int i = 0; i < 2000; ++i) send(flooded, R"({"danger":false})");
  send(quiet, R"({"danger":true,"reason":"smoke"})");  // read last: it marks the end

  ASSERT_TRUE(stored(quiet));
  EXPECT_EQ(analyzer_.OpenSessions(), 1);
  EXPECT_EQ(rows(), kResultBurst + 1);
  auto dropped = logs_->WithMsg("vision result dropped");
  ASSERT_EQ(dropped.size(), 1u);  // the rest counted into the next line
  EXPECT_EQ(dropped[0]["err"], "verdict: json larger than 8192 bytes");
}

// A result the node cannot read ends the session, with one warning; the
// next session carries results again.
TEST_F(VisionIntake, AnUnreadableResultEndsTheSessionAndTheNextOneGoesOn) {
  analyzer_.holdHalfClosed = true;
  ASSERT_TRUE(Eventually([&] { return analyzer_.OpenSessions() == 1; }));
  const std::string cam = givenCamera();
  v1::AnalyzerMessage bad = result("cam-" + cam, cam, R"({"danger":false})");
  bad.mutable_result()->set_job_id("cam-\xff\xfe");  // no UTF-8: the message does not parse
  analyzer_.Send(bad);
  // The node half-closes the call once its read has failed, its finish
  // deadline already running; the analyzer holds the call open, so only that
  // deadline ends the session and brings the back-off before the reconnect.
  ASSERT_TRUE(Eventually([&] { return analyzer_.HalfClosedSessions() == 1; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1, kFinishDeadline + kSettle));
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Eventually([&] { return analyzer_.Sessions().size() == 2; }));
  ASSERT_TRUE(Eventually([&] { return analyzer_.OpenSessions() == 1; }));
  send(cam, R"({"danger":false})");
  ASSERT_TRUE(stored(cam));
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(logs_->WithMsg("vision session ended, reconnecting").size(), 1u);
}

// Only what the node gave becomes an event: a flood that names jobs or
// cameras of its own choosing stores nothing and opens no incident.
TEST_F(VisionIntake, ResultsOfJobsOrCamerasTheNodeDidNotGiveStoreNothing) {
  ASSERT_TRUE(Eventually([&] { return analyzer_.OpenSessions() == 1; }));
  const std::string given = givenCamera(), other = givenCamera();
  struct Case {
    std::string name;
    std::function<v1::AnalyzerMessage()> make;
  };
  const std::string danger = R"({"danger":true,"category":"fire","reason":"smoke"})";
  for (const Case& c : {
           Case{"a new job and camera each time",
                [&] {
                  const std::string cam = UUID::New().String();
                  return result("cam-" + cam, cam, danger);
                }},
           Case{"a given job, a new camera each time",
                [&] { return result("cam-" + given, UUID::New().String(), danger); }},
           Case{"a given job, another job's camera",
                [&] { return result("cam-" + given, other, danger); }},
           Case{"a job never given, a real camera",
                [&] { return result("zone-" + UUID::New().String(), given, danger); }},
       }) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 2500; ++i) analyzer_.Send(c.make());
  }
  const std::string quiet = givenCamera();
  send(quiet, R"({"danger":false})");  // read last: it marks the end
  ASSERT_TRUE(stored(quiet));
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(count("incidents"), 0);
  EXPECT_EQ(analyzer_.OpenSessions(), 1);
  auto dropped = logs_->WithMsg("vision result dropped");
  ASSERT_EQ(dropped.size(), 1u);  // the rest counted into the next line
}

// Whatever number of primitives the analyzer offers, the node keeps and lists
// them within their bounds, first ones first.
TEST_F(VisionIntake, PrimitivesAreKeptAndListedWithinTheirBounds) {
  struct Case {
    std::string name;
    size_t count;
    size_t descriptionBytes;
    size_t wantKept;  // 0: fewer than all, as many as fit the bytes
  };
  for (const Case& c : {
           Case{"a few", 3, 100, 3},
           Case{"two million, empty but the first", 2'000'000, 0, kMaxPrimitives},
           Case{"ten of 100 KB", 10, 100'000, 0},
       }) {
    SCOPED_TRACE(c.name);
    testing::FakeAnalyzer analyzer;
    v1::Primitive p;
    p.set_description(std::string(c.descriptionBytes, 'd'));
    analyzer.primitives.assign(c.descriptionBytes > 0 ? c.count : 1, p);
    analyzer.primitives[0].set_key("fire");
    analyzer.emptyPrimitives = int(c.count - analyzer.primitives.size());
    auto logs = std::make_shared<testsupport::LogCapture>();
    Manager mgr(analyzer.Addr(), testsupport::LoggerTo(logs), nullptr);
    node.srv->SetVisionPrimitives([&](const Context& c) { return mgr.ListPrimitives(c); });
    http::ResponseRecorder rec = serve("GET", "/client-api/vision/primitives");
    node.srv->SetVisionPrimitives(nullptr);
    ASSERT_EQ(rec.StatusCode(), 200);
    EXPECT_LE(rec.BodyText().size(), kMaxPrimitiveListBytes + 1);  // and a newline
    Json list = Json::parse(rec.BodyText());
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0]["key"], "fire");
    if (c.wantKept > 0) {
      EXPECT_EQ(list.size(), c.wantKept);
    } else {
      EXPECT_LT(list.size(), c.count);
    }
    EXPECT_EQ(logs->WithMsg("vision primitives beyond the bounds refused").size(),
              list.size() < c.count ? 1u : 0u);
  }
}

// Rows stored before the bounds (a verdict of twenty thousand levels,
// verdicts and reasons of 3 MB) are listed, and the listing stays small.
TEST_F(VisionIntake, StoredRowsBeyondTheBoundsAreListedWithinThem) {
  const std::string big(3 << 20, 'x');
  const UUID nodeID = UUID::New();
  auto insert = [&](const std::string& verdict, const std::string& reason) {
    ASSERT_TRUE(node.pool->Exec(ctx,
                                "INSERT INTO vision_events (job_id, reason, verdict, node_id, "
                                "created_at) VALUES ('cam-x', ?, ?, ?, '2025-01-01T10:00:00Z')",
                                {reason, verdict, nodeID.String()}));
  };
  insert(nested(20000), "deep");
  for (int i = 0; i < 8; ++i) insert("\"" + big + "\"", big);

  http::ResponseRecorder rec = serve("GET", "/client-api/vision/events");
  ASSERT_EQ(rec.StatusCode(), 200);
  EXPECT_LT(rec.BodyText().size(), 2 * storage::kVisionEventListBytes);
  Json list = Json::parse(rec.BodyText());
  ASSERT_FALSE(list.empty());
  for (const Json& e : list) {
    if (e["reason"] != "deep") EXPECT_EQ(e["verdict"], nullptr);
  }
  rec = serve("GET", "/client-api/vision/events?limit=500");
  ASSERT_EQ(rec.StatusCode(), 200);
  list = Json::parse(rec.BodyText());
  ASSERT_EQ(list.back()["reason"], "deep");
  EXPECT_EQ(models::Depth(list.back()["verdict"]), models::kRawJSONBounds.maxDepth);
}

}  // namespace
}  // namespace nvr::vision
