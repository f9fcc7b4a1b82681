// What an analyzer sends cannot crash the node or fill its disk or memory:
// the node's vision client and result handler against a fake analyzer that
// sends what it likes, over the real store and the real listing route.

#include <gtest/gtest.h>

#include <atomic>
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

  void send(const std::string& cam, std::string verdict, int64_t atMillis = 1700000000000) {
    v1::AnalyzerMessage m;
    v1::Result* r = m.mutable_result();
    r->set_job_id("cam-" + cam);
    r->add_camera_ids(cam);
    r->set_at_unix_ms(atMillis);
    r->set_verdict(std::move(verdict));
    analyzer_.Send(m);
  }
  int64_t rows() {
    int64_t n = -1;
    EXPECT_TRUE(node.pool->QueryRow(ctx, "SELECT count(*) FROM vision_events", {},
                                    [&](const storage::Row& r) {
                                      n = r.Int64(0);
                                      return Ok();
                                    }));
    return n;
  }

  std::shared_ptr<testsupport::LogCapture> logs_ = std::make_shared<testsupport::LogCapture>();
  FakeClock clock_;  // no time passes: each camera has its burst and no more
  testing::FakeAnalyzer analyzer_;
  Manager mgr_{analyzer_.Addr(), testsupport::LoggerTo(logs_),
               NewResultHandler(
                   UUID::New(), testsupport::LoggerTo(logs_),
                   {.store = [this](const Context& c,
                                    models::VisionEvent& e) { return node.db->InsertVisionEvent(c, e); },
                    .broadcast = [this](const models::VisionEvent& e) { node.srv->BroadcastVisionEvent(e); },
                    .ingest = [this](const Context& c,
                                     const models::VisionEvent& e) { node.srv->IngestVision(c, e); }},
                   clock_),
               clock_};
  Context runCtx_ = Context().WithCancel();
  std::thread loop_;
};

TEST_F(VisionIntake, HostileResultsAreDroppedAndTheSessionGoesOn) {
  ASSERT_TRUE(Eventually([&] { return analyzer_.OpenSessions() == 1; }));
  const std::string hostile = UUID::New().String(), flooded = UUID::New().String(),
                    quiet = UUID::New().String();
  send(hostile, nested(100000));
  for (int i = 0; i < 3; ++i) send(hostile, "\"" + std::string(3 << 20, 'x') + "\"");
  send(hostile, "{}", std::numeric_limits<int64_t>::max());
  for (int i = 0; i < 2000; ++i) send(flooded, R"({"danger":false})");
  send(quiet, R"({"danger":true,"reason":"smoke"})");  // read last: it marks the end

  ASSERT_TRUE(Eventually([&] {
    auto list = node.db->ListVisionEvents(ctx, {.AnchorCameraID = UUID::Parse(quiet)});
    return list && !list->empty();
  }));
  EXPECT_EQ(analyzer_.OpenSessions(), 1);
  EXPECT_EQ(rows(), kResultBurst + 1);
  auto dropped = logs_->WithMsg("vision result dropped");
  ASSERT_EQ(dropped.size(), 1u);  // the rest counted into the next line
  EXPECT_EQ(dropped[0]["err"], "verdict: json larger than 8192 bytes");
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
