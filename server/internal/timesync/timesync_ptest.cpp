// The sync against the fake ONVIF device, whose clock runs at a set offset.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "server/internal/timesync/timesync.h"
#include "server/internal/timesync/timesync_testing.h"
#include "test/peers/fake_onvif.h"

namespace nvr::timesync {
namespace {

using testing::FakeStore;

// The camera gets no assigned node: SyncCamera does not look at it, only syncAll does. The one
// stream supplies the credentials, since the test passes null.
models::Camera cameraAt(const std::string& addr, std::string user, std::string password) {
  models::Camera c;
  c.ID = models::UUID::New();
  c.Name = "gate";
  c.ONVIFAddress = addr;
  models::CameraStream s;
  s.Username = std::move(user);
  s.Password = std::move(password);
  c.Streams = std::vector{s};
  return c;
}

// The logged requests of one operation, in the order of the device's log; an entry without an op
// is left out.
std::vector<nlohmann::json> ops(const testpeers::FakeOnvif& dev, std::string_view op) {
  std::vector<nlohmann::json> out;
  for (auto& r : dev.Requests())
    if (r.value("op", "") == op) out.push_back(r);
  return out;
}

TEST(SyncCameraPeer, AgainstTheFakeDevice) {
  struct Case {
    std::string name;
    testpeers::FakeOnvifOptions opts;
    // 0 also where nothing could be measured, since DriftMs then keeps its default.
    int64_t wantDrift;
    bool synced;
    std::string error;  // prefix
    // Does not follow synced: 1 s ahead is stored though nothing was set, while a refused set is
    // not stored.
    bool saved;
  };
  std::vector<Case> cases = {
      {"10 s ahead, digest",
       {.host = "127.0.0.20", .auth = "digest", .clockOffset = 10},
       10000,
       true,
       "",
       true},
      {"1 s ahead", {.host = "127.0.0.21", .clockOffset = 1}, 1000, false, "", true},
      {"12 s behind, ws-security only",
       {.host = "127.0.0.22", .auth = "wsse", .clockOffset = -12},
       -12000,
       true,
       "",
       true},
      {"empty date",
       {.host = "127.0.0.23", .clockMode = "empty"},
       0,
       false,
       "get time: camera returned empty UTCDateTime (possibly NTP-configured)",
       false},
      {"set refused",
       {.host = "127.0.0.24", .clockOffset = 30, .clockMode = "set-fault"},
       30000,
       false,
       "set time: soap fault: Time not settable",
       false},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new device and store for each case, so that the request log and the saved list hold just
    // its own entries.
    testpeers::FakeOnvif dev(tc.opts);
    ASSERT_TRUE(dev.Start());
    FakeStore store;
    Service svc(store, log::Logger(), models::UUID::New(), RealDeviceOps(Clock::Real()));
    SyncResult r = svc.SyncCamera(Context(), nullptr, cameraAt(dev.Addr(), "admin", "secret"));
    EXPECT_EQ(r.Error, tc.error);
    EXPECT_EQ(r.Synced, tc.synced);
    EXPECT_TRUE(testpeers::DriftFitsOffset(r.DriftMs, tc.wantDrift)) << r.DriftMs;
    EXPECT_EQ(store.saved.size(), tc.saved ? 1u : 0u);
    EXPECT_FALSE(ops(dev, "GetSystemDateAndTime").empty());
    // Compares two truth values: no set request below 2000 ms, at least one from there on. The
    // refused set counts too, since the request was still sent.
    EXPECT_EQ(ops(dev, "SetSystemDateAndTime").empty(), std::abs(tc.wantDrift) < 2000);
    if (tc.synced) {
      nlohmann::json set;
      // Keeps the last entry with a set; null after the loop means that none was logged.
      for (auto& e : dev.Requests())
        if (e.contains("set")) set = e;
      ASSERT_FALSE(set.is_null());
      EXPECT_EQ(set["set"]["DateTimeType"], "Manual");
      EXPECT_EQ(set["set"]["DaylightSavings"], "false");
      EXPECT_FALSE(set["time_zone"].get<bool>());
      // Now measured again: the device runs on the node's time, up to about
      // 2 s behind, since the set drops the fraction and the device answers
      // whole seconds (on a busy machine more, and then it is set again).
      SyncResult again =
          svc.SyncCamera(Context(), nullptr, cameraAt(dev.Addr(), "admin", "secret"));
      EXPECT_EQ(again.Error, "");
      EXPECT_GT(again.DriftMs, -5000);
      EXPECT_LT(again.DriftMs, 1000);
      // The upper bound above leaves the negative side as the one way to reach the threshold.
      EXPECT_EQ(again.Synced, again.DriftMs <= -kDriftThresholdMs) << again.DriftMs;
    }
  }
}

}  // namespace
}  // namespace nvr::timesync
