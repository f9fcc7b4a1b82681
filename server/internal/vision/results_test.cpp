#include "server/internal/vision/results.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    ResultHandler handle =
        NewResultHandler(models::UUID::New(), testsupport::LoggerTo(logs),
                         {.store = [&](const Context& ctx, models::VisionEvent& e) -> Status {
                            steps.push_back("store");
                            EXPECT_TRUE(ctx.Deadline().has_value());
                            if (c.storeFails) return Fail("database is locked");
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
                              }});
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

}  // namespace
}  // namespace nvr::vision
