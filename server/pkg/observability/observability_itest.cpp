/*
 * Runs the reporting path end to end against a local receiver: a logger writes through the
 * handler, Flush pushes the queue out, and the received envelopes are inspected. The cases cover
 * what each level produces, a receiver that hangs, and a dsn that is empty or malformed. The
 * client is process-wide, so each test starts with a Reset guard that drops it at the end.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "server/pkg/observability/observability.h"
#include "test/peers/error_receiver.h"

namespace nvr::observability {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testpeers::ErrorReceiver;

// Declared first in a test and so destroyed last, after the logger and the handler have let go of
// the client. It also runs when an ASSERT leaves the test early.
struct Reset {
  ~Reset() { ResetForTest(); }
};

TEST(Observability, ErrorBecomesEventAndLogWarningOnlyLog) {
  Reset reset;
  ErrorReceiver rx;
  auto h = SentryHandler(Context(), rx.Dsn(), "", "abc123def456", "node-1", 0, false);
  ASSERT_TRUE(h) << h.error();
  ASSERT_TRUE(*h);
  // Must precede the logging, since tags apply to later reports.
  SetNodeTags("6ba7b810-9dad-41d1-80b4-00c04fd430c8", "node-1");
  log::Logger logger(*h);
  logger.With({{"service", "node"}}).Error("db open", {{"err", Error("disk full")}});
  logger.Warn("slow disk", {{"free_bytes", uint64_t(5)}});
  ASSERT_TRUE(Flush(5s));

  int events = 0, logItems = 0;
  for (const auto& env : rx.Envelopes()) {
    EXPECT_EQ(env.path, "/api/7/envelope/");
    EXPECT_NE(env.auth.find("sentry_key=pk"), std::string::npos);
    const json& item = env.lines.at(1);
    const json& payload = env.lines.at(2);
    if (item["type"] == "event") {
      ++events;
      EXPECT_EQ(payload["level"], "error");
      EXPECT_EQ(payload["message"]["formatted"], "db open");
      EXPECT_EQ(payload["tags"]["node_id"], "6ba7b810-9dad-41d1-80b4-00c04fd430c8");
      EXPECT_EQ(payload["tags"]["node_name"], "node-1");
      EXPECT_EQ(payload["release"], "abc123def456");
      EXPECT_EQ(payload["environment"], "development");
      EXPECT_EQ(payload["extra"]["err"], "disk full");
      std::string file = payload["stacktrace"]["frames"][0]["filename"];
      EXPECT_NE(file.find("observability_itest.cpp"), std::string::npos);
    } else {
      ASSERT_EQ(item["type"], "log");
      for (const json& l : payload["items"]) {
        ++logItems;
        EXPECT_TRUE(l["level"] == "error" || l["level"] == "warn");
      }
    }
  }
  EXPECT_EQ(events, 1);  // the warning is a log entry only
  // The error counts twice, as an event and as a log entry, so two records give one event and two
  // entries.
  EXPECT_EQ(logItems, 2);
}

TEST(Observability, FlushGivesUpAtItsLimitAndLoggingNeverWaits) {
  Reset reset;
  ErrorReceiver rx(/*hang=*/true);
  auto h = SentryHandler(Context(), rx.Dsn(), "test", "r", "n", 0, false);
  ASSERT_TRUE(h && *h);
  log::Logger logger(*h);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) logger.Error("boom", {{"i", i}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // generous: never the network's time
  start = std::chrono::steady_clock::now();
  // With reports still unsent, the 300 ms limit must yield false; the bound below leaves slack for
  // a slow machine.
  EXPECT_FALSE(Flush(300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(Observability, NoDsnOrBadDsn) {
  Reset reset;
  auto none = SentryHandler(Context(), "", "", "r", "n", 0, false);
  // Two layers: the result succeeded, yet the handler inside is null.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(Flush(10ms));  // nothing to wait for
  auto bad = SentryHandler(Context(), "not a dsn", "", "r", "n", 0, false);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("dsn"), std::string::npos);
  SetNodeTags("x", "y");  // no effect without a client
}

}  // namespace
}  // namespace nvr::observability
