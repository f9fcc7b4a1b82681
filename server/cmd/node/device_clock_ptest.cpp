// The node program with a camera whose ONVIF device and RTSP server share one
// loopback host: the refresh gives the streams their credentials, capture then
// connects, the connect brings one clock check and the device is set; a
// reconnect within a minute brings none; the sync-time route measures again.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "server/cmd/node/node_program_testing.h"
#include "server/pkg/models/json.h"
#include "server/platform/core/time.h"
#include "test/peers/fake_camera.h"
#include "test/peers/fake_onvif.h"

namespace nvr::node {
namespace {

using namespace std::chrono_literals;
using models::Json;

constexpr std::string_view kHost = "127.0.0.40";

using testing::eventually;

class DeviceClock : public testing::NodeProgram {
 protected:
  std::vector<Json> cameraEvents(const std::string& id, std::string_view type) {
    reply r = call("GET", fmt::format("/client-api/cameras/{}/events?type={}", id, type));
    if (r.status != 200 || !r.body.is_array()) return {};
    return r.body.get<std::vector<Json>>();
  }

  // The device's authorized requests for `op`.
  static std::vector<Json> served(const testpeers::FakeOnvif& dev, std::string_view op) {
    std::vector<Json> out;
    for (const auto& r : dev.Requests()) {
      if (r.value("op", "") == op && r.value("authorized", false)) out.push_back(r);
    }
    return out;
  }
};

TEST_F(DeviceClock, ConnectBringsOneSyncAndTheRouteMeasuresAgain) {
  testpeers::FakeOnvif dev({.host = std::string(kHost),
                            .auth = "digest",
                            .mac = "aa:bb:cc:00:00:40",
                            .clockOffset = 10});
  ASSERT_TRUE(dev.Start());
  testpeers::FakeCamera camera(
      {.mounts = {{"/door", "h264"}}, .auth = "digest", .address = std::string(kHost)});
  ASSERT_TRUE(camera.Start());

  const auto started = std::chrono::system_clock::now();
  startNode();
  ASSERT_TRUE(eventually([&] { return call("GET", "/health").status == 200; })) << nodeLog();
  reply setup = call("POST", "/client-api/auth/setup",
                     Json{{"login", "admin"}, {"password", "device-clock-pass"}});
  ASSERT_EQ(setup.status, 200) << setup.body;
  token_ = setup.body.value("access_token", "");

  // Stored without credentials: the camera refuses capture until the refresh.
  reply created = call("POST", "/client-api/cameras",
                       Json{{"name", "door"},
                            {"ip_address", kHost},
                            {"onvif_address", dev.Addr()},
                            {"enabled", true},
                            {"streams", {{{"url", camera.URL("/door")}, {"role", "main"}}}}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.body.value("id", "");

  reply refreshed = call("POST", "/client-api/cameras/" + id + "/onvif-refresh",
                         Json{{"username", "admin"}, {"password", "secret"}});
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(refreshed.body["manufacturer"], "Acme");
  EXPECT_EQ(refreshed.body["serial_number"], "SN1");
  EXPECT_EQ(refreshed.body["streams"][0]["username"], "admin");
  EXPECT_EQ(refreshed.body["streams"][0]["password"], "********");
  EXPECT_EQ(refreshed.body["streams"][0]["url"], camera.URL("/door"));
  EXPECT_EQ(cameraEvents(id, "onvif_probe_ok").size(), 1u);

  // Capture restarted with the credentials connects; the connect checks the
  // clock, 10 s ahead, and sets it.
  ASSERT_TRUE(eventually([&] { return cameraEvents(id, "rtsp_connected").size() == 1; }))
      << nodeLog();
  ASSERT_TRUE(eventually([&] { return served(dev, "SetSystemDateAndTime").size() == 1; }))
      << nodeLog();
  Json row;
  ASSERT_TRUE(eventually([&] {
    row = call("GET", "/client-api/cameras/" + id + "?detail=full").body;
    return row.contains("time_drift_ms");
  }));
  EXPECT_TRUE(testpeers::DriftFitsOffset(row["time_drift_ms"].get<int64_t>(), 10000)) << row;
  const Result<Time> firstCheck = ParseTime(row.value("last_time_sync", ""));
  ASSERT_TRUE(firstCheck) << row;

  // The camera drops and comes back within the minute: no second check.
  camera.Stop();
  ASSERT_TRUE(camera.Start());
  ASSERT_TRUE(eventually([&] { return cameraEvents(id, "rtsp_connected").size() == 2; }))
      << nodeLog();

  // The node's own cycle first runs 30 s after its start and would check this
  // camera as well; the counts below hold before it.
  if (std::chrono::system_clock::now() - started > 25s)
    GTEST_SKIP() << "too slow to come before the node's first periodic check";

  // The route measures the clock that the connect set. The set drops the
  // fraction and the device answers whole seconds, so up to about 2 s behind
  // is what a set leaves (a busy machine adds its delay: then it sets again).
  reply synced = call("POST", "/client-api/cameras/" + id + "/sync-time");
  ASSERT_EQ(synced.status, 200) << synced.body;
  EXPECT_EQ(synced.body["camera_id"], id);
  const double drift = synced.body["drift_ms"].get<double>();
  EXPECT_GT(drift, -5000) << synced.body;
  EXPECT_LT(drift, 1000) << synced.body;
  const bool setAgain = synced.body["synced"].get<bool>();
  EXPECT_EQ(setAgain, drift <= -2000) << synced.body;
  row = call("GET", "/client-api/cameras/" + id + "?detail=full").body;
  EXPECT_EQ(row["time_drift_ms"], synced.body["drift_ms"]);
  EXPECT_GT(ParseTime(row.value("last_time_sync", "")).value_or(Time()), *firstCheck);

  // Once the node is down (its sync tasks joined): one check for the connects,
  // one for the route.
  EXPECT_EQ(stopNode(), 0) << nodeLog();
  std::vector<Json> gets = served(dev, "GetSystemDateAndTime");
  const double cycle = std::chrono::duration<double>(started.time_since_epoch() + 30s).count();
  std::erase_if(gets, [&](const Json& g) { return g.value("at", 0.0) >= cycle; });
  EXPECT_EQ(gets.size(), 2u);
  EXPECT_EQ(served(dev, "SetSystemDateAndTime").size(), setAgain ? 2u : 1u);
}

}  // namespace
}  // namespace nvr::node
