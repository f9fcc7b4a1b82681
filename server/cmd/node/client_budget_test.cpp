/*
 * Checks the arithmetic that turns an open-file limit into connection caps, and the trace left
 * when a cap sheds a connection. The two table tests need no ClientBudget instance; the second
 * feeds the result of LimitsFor into RelayLimitsFor. The last test drives one instance with a fake
 * clock, crossing the warning window by stepping time instead of waiting. Its reports build on one
 * another, so their order and the clock steps between them matter.
 */
#include "server/cmd/node/client_budget.h"

#include <gtest/gtest.h>

#include <memory>

#include "test/support/log_capture.h"

namespace nvr::node {
namespace {

TEST(ClientBudget, FiguresFollowTheOpenFileLimit) {
  struct Case {
    uint64_t files;
    size_t total, unproven, perClient, unprovenNewcomers, reserve, longLived, longLivedNewcomers;
  };
  // 1024 files give a total of 512, a quarter of which is 128, half of that 64, and 512 / 64 makes
  // the reserve 8. With 16 files the total is 8 and 8 / 64 would be 0, so the floor of 4 places
  // shows.
  for (const Case& c : {Case{1024, 512, 128, 64, 16, 8, 256, 16},
                        Case{524288, 262144, 65536, 32768, 8192, 4096, 131072, 8192},
                        Case{16, 8, 2, 1, 0, 4, 4, 2}}) {
    SCOPED_TRACE(c.files);
    net::DescriptorBudget::Limits l = ClientBudget::LimitsFor(c.files);
    EXPECT_EQ(l.total, c.total);
    EXPECT_EQ(l.unproven, c.unproven);
    EXPECT_EQ(l.unproven_per_client, c.perClient);
    EXPECT_EQ(l.unproven_newcomers, c.unprovenNewcomers);
    EXPECT_EQ(l.reserve, c.reserve);
    EXPECT_EQ(l.long_lived, c.longLived);
    EXPECT_EQ(l.long_lived_newcomers, c.longLivedNewcomers);
  }
}

TEST(ClientBudget, RelayStrangersHoldAtMostHalfTheNodesUnprovenShare) {
  struct Case {
    uint64_t files;
    size_t unauthenticated, perClient;
  };
  // Half of the unproven 128 is 64 and half of 2 is 1, but half of 65536 is held down to 128: past
  // some size the relay's cap no longer grows with the node.
  for (const Case& c : {Case{1024, 64, 16}, Case{524288, 128, 16}, Case{16, 1, 1}}) {
    SCOPED_TRACE(c.files);
    rtsp::ServerLimits l = ClientBudget::RelayLimitsFor(ClientBudget::LimitsFor(c.files));
    EXPECT_EQ(l.max_unauthenticated, c.unauthenticated);
    EXPECT_EQ(l.max_unauthenticated_per_client, c.perClient);
    EXPECT_EQ(l.max_conns, 256u);
  }
}

// Every shed counts; a flood leaves one warning per cap, action and window,
// the next one saying how many it left out.
TEST(ClientBudget, ShedConnectionsAreCountedAndWarnedOfSparingly) {
  auto logs = std::make_shared<testsupport::LogCapture>();
  FakeClock clock;
  ClientBudget clients(1024, testsupport::LoggerTo(logs), clock);
  clients.Report("unproven connections", "127.0.0.2", false);
  clients.Report("unproven connections", "127.0.0.3", false);
  clients.Report("relay connections", "127.0.0.2", true);
  // The same cap refusing is told apart from its closing.
  clients.Report("unproven connections", "127.0.0.7", true);
  EXPECT_EQ(clients.ConnectionsShed(), 4);
  auto warned = logs->WithMsg("connection cap reached");
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["cap"], "unproven connections");
  EXPECT_EQ(warned[0]["addr"], "127.0.0.2");
  EXPECT_EQ(warned[0]["action"], "closed to make room");
  EXPECT_EQ(warned[0]["suppressed"], 0);
  EXPECT_EQ(warned[1]["cap"], "relay connections");
  EXPECT_EQ(warned[1]["action"], "refused");
  EXPECT_EQ(warned[2]["cap"], "unproven connections");
  EXPECT_EQ(warned[2]["addr"], "127.0.0.7");
  EXPECT_EQ(warned[2]["action"], "refused");

  // Within the window the cap stays quiet; the first shed after it carries
  // the count of those it kept quiet about, and starts a new window.
  clock.Advance(ClientBudget::kWarnEvery - std::chrono::milliseconds(1));
  // At 9.999 s this is still inside the window; the next millisecond makes it exactly 10 s, which
  // already counts as after it.
  clients.Report("unproven connections", "127.0.0.4", false);
  EXPECT_EQ(logs->WithMsg("connection cap reached").size(), 3u);
  clock.Advance(std::chrono::milliseconds(1));
  clients.Report("unproven connections", "127.0.0.5", false);
  clients.Report("unproven connections", "127.0.0.6", false);
  EXPECT_EQ(clients.ConnectionsShed(), 7);
  warned = logs->WithMsg("connection cap reached");
  ASSERT_EQ(warned.size(), 4u);
  EXPECT_EQ(warned[3]["cap"], "unproven connections");
  EXPECT_EQ(warned[3]["addr"], "127.0.0.5");
  EXPECT_EQ(warned[3]["action"], "closed to make room");
  EXPECT_EQ(warned[3]["suppressed"], 2);
}

}  // namespace
}  // namespace nvr::node
