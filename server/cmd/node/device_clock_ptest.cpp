// The node program with a camera whose ONVIF device and RTSP server share one
// loopback host: the refresh gives the streams their credentials, capture then
// connects, the connect brings one clock check and the device is set; a
// reconnect within a minute brings none; the sync-time route measures again.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "server/pkg/models/json.h"
#include "server/platform/core/time.h"
#include "server/platform/http/client.h"
#include "server/platform/net/runtime.h"
#include "test/peers/fake_camera.h"
#include "test/peers/fake_onvif.h"
#include "test/support/files.h"
#include "test/support/loopback.h"
#include "test/support/process.h"
#include "test/support/temp_dir.h"

namespace nvr::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using models::Json;

constexpr std::string_view kHost = "127.0.0.40";

template <class F>
bool eventually(F f) {
  auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

class DeviceClock : public ::testing::Test {
 protected:
  void TearDown() override {
    if (node_) stopNode();
  }

  // The node with only loopback listeners and its data under the temporary
  // directory.
  void startNode() {
    std::vector<std::string> env = {
        "LOCALAPPDATA=" + (tmp_.Path() / "home").string(),
        "NVR_API_ADDR=127.0.0.1:" + std::to_string(apiPort_),
        "NVR_RTSP_RELAY_ADDR=127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()),
        "NVR_GOSSIP_BIND=" + testsupport::SpareLoopbackAddress(),
        "NVR_STORAGE_PATH=" + (tmp_.Path() / "segments").string(),
    };
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PATH"}) {
      if (const char* v = ::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    fs::create_directories(tmp_.Path() / "segments");
    fs::path node = fs::read_symlink("/proc/self/exe").parent_path() / "node";
    node_.emplace(testsupport::ProcessOptions{
        .args = {node.string()}, .env = std::move(env), .output = tmp_.Path() / "node.stderr"});
    ASSERT_TRUE(node_->Started());
  }
  int stopNode() {
    node_->Signal(SIGTERM);
    int code = node_->Wait();
    node_.reset();
    return code;
  }
  std::string nodeLog() {
    return testsupport::ReadFile(tmp_.Path() / "home" / "nvr" / "logs" / "nvr.log");
  }

  struct reply {
    int status = 0;
    Json body;
  };
  reply call(std::string method, std::string path, const std::optional<Json>& body = {}) {
    http::ClientRequest req{.method = std::move(method),
                            .url = fmt::format("http://127.0.0.1:{}{}", apiPort_, path)};
    if (!token_.empty()) req.headers.Set("Authorization", "Bearer " + token_);
    if (body) {
      std::string text = body->dump();
      req.headers.Set("Content-Type", "application/json");
      req.length = text.size();
      req.body = std::make_shared<http::StringBody>(std::move(text));
    }
    auto resp = client_.Do(Context::Background().WithTimeout(30s), std::move(req));
    if (!resp) return {};
    std::string text = resp->ReadAll(1 << 20).value_or("");
    return {resp->StatusCode(), Json::parse(text, nullptr, false)};
  }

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

  testsupport::TempDir tmp_{"device-clock"};
  const uint16_t apiPort_ = testsupport::FreeLoopbackPort();
  net::Runtime rt_{2};
  http::Client client_{rt_, http::ClientOptions{.timeout = 30s}};
  std::optional<testsupport::Process> node_;
  std::string token_;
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
