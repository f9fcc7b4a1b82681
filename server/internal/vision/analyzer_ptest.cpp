// The node's vision side against an independent analyzer: Debian's
// python3-grpcio serving the node's own schema (testdata/fake_analyzer.py).
// Jobs come from scenarios made through the API; verdicts become stored
// vision events handed to the incident engine; a restarted analyzer gets the
// jobs again without any API call.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "server/internal/api/server_testing.h"
#include "server/internal/vision/manager.h"
#include "server/internal/vision/results.h"
#include "server/internal/vision/service.h"
#include "server/pkg/media/relay_auth.h"
#include "server/platform/core/ids.h"
#include "test/support/files.h"
#include "test/support/process.h"
#include "test/support/source_dir.h"
#include "test/support/temp_dir.h"

namespace nvr::vision {
namespace {

using models::Json;
namespace fs = std::filesystem;

bool eventually(const std::function<bool()>& pred,
                std::chrono::seconds timeout = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    Context().Sleep(std::chrono::milliseconds(50));
  }
  return true;
}

class PythonAnalyzer {
 public:
  explicit PythonAnalyzer(Json primitives) : primitives_(std::move(primitives)) {}

  // Spawns the analyzer (again on the same port after a Stop) and waits for it.
  ::testing::AssertionResult Start() {
    fs::remove(dir_.Path() / "ready");
    proc_.emplace(testsupport::ProcessOptions{
        .args = {"/usr/bin/python3",
                 testsupport::SourcePath("server/internal/vision/testdata/fake_analyzer.py"),
                 "--proto-root", testsupport::SourcePath("shared"), "--dir", dir_.Path(), "--port",
                 std::to_string(port_), "--generation", std::to_string(generation_++),
                 "--primitives", primitives_.dump()},
        .output = dir_.Path() / "analyzer.log"});
    if (!eventually([&] { return fs::exists(dir_.Path() / "ready"); })) {
      return ::testing::AssertionFailure()
             << "analyzer did not start: " << testsupport::ReadFile(dir_.Path() / "analyzer.log");
    }
    port_ = std::stoi(testsupport::ReadFile(dir_.Path() / "ready"));
    return ::testing::AssertionSuccess();
  }
  void Stop() { proc_.reset(); }
  std::string Debug() const {
    return testsupport::ReadFile(dir_.Path() / "analyzer.log") + "\n---\n" +
           testsupport::ReadFile(dir_.Path() / "received.jsonl");
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // The NodeMessages received by session `n` of the `generation`th start, as JSON.
  std::vector<Json> Received(int generation, int n) const {
    std::vector<Json> out;
    std::istringstream in(testsupport::ReadFile(dir_.Path() / "received.jsonl"));
    for (std::string line; std::getline(in, line);) {
      Json rec = Json::parse(line);
      if (rec["generation"] == generation && rec["session"] == n) out.push_back(rec["message"]);
    }
    return out;
  }
  // Sends the AnalyzerMessage (protobuf JSON: bytes in base64) to every session.
  void Send(const Json& msg) {
    fs::path tmp = dir_.Path() / "cmd.tmp";
    testsupport::WriteFile(tmp, Json{{"send", msg}}.dump());
    fs::rename(tmp, dir_.Path() / fmt::format("cmd-{:06}.json", ++sent_));
  }

 private:
  testsupport::TempDir dir_{"nvr-analyzer"};
  Json primitives_;
  std::optional<testsupport::Process> proc_;
  int port_ = 0;
  int sent_ = 0;
  int generation_ = 0;
};

// The ids of the upserts in `msgs`.
std::vector<std::string> upserts(const std::vector<Json>& msgs) {
  std::vector<std::string> out;
  for (const Json& m : msgs) {
    if (m.contains("upsert")) out.push_back(m["upsert"]["job"]["id"]);
  }
  return out;
}

TEST(VisionAnalyzerPeer, JobsVerdictsAndARestartedAnalyzer) {
  PythonAnalyzer analyzer(
      Json::array({{{"key", "fire"}, {"label", "Огонь"}, {"defaultSeverity", 8}},
                   {{"key", "guard"}, {"supportsAbsence", true}}}));
  ASSERT_TRUE(analyzer.Start());

  api::testing::TestNode node;
  ASSERT_TRUE(node.srv->Start());
  std::string admin = node.setupAdmin();
  const models::UUID nodeID = node.cluster.NodeID();
  log::Logger logger = api::testing::LoggerTo(node.logs);
  Manager mgr(
      analyzer.Addr(), logger,
      NewResultHandler(
          nodeID, logger,
          {.store = [&](const Context& c,
                        models::VisionEvent& e) { return node.db->InsertVisionEvent(c, e); },
           .broadcast = [&](const models::VisionEvent& e) { node.srv->BroadcastVisionEvent(e); },
           .ingest = [&](const Context& c,
                         const models::VisionEvent& e) { node.srv->IngestVision(c, e); }}));
  StoreConfig config(*node.db);
  Service svc(
      mgr, config, nodeID, "127.0.0.1:8555", [&] { return node.srv->shared().getClusterSecret(); },
      logger);
  node.srv->SetVisionReconcile([&] { svc.TriggerReconcile(); });
  node.srv->SetVisionPrimitives([&](const Context& c) { return ListVisionPrimitives(mgr, c); });
  svc.Start(node.root);

  // The primitives are the analyzer's, in its order.
  auto prims = node.call("GET", "/client-api/vision/primitives", admin);
  ASSERT_EQ(prims.StatusCode(), 200) << prims.BodyText();
  Json list = Json::parse(prims.BodyText());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["label"], "Огонь");
  EXPECT_EQ(list[0]["default_severity"], 8);
  EXPECT_EQ(list[1]["supports_absence"], true);

  auto cam = node.call(
      "POST", "/client-api/cameras", admin,
      Json{{"name", "hall"},
           {"enabled", true},
           {"streams", Json::array({{{"url", "rtsp://127.0.0.1:1/main"}, {"role", "main"}}})}}
          .dump());
  ASSERT_EQ(cam.StatusCode(), 201) << cam.BodyText();
  const std::string camID = Json::parse(cam.BodyText())["id"];
  const std::string job = "cam-" + camID;

  // The primitives check runs against the analyzer's answer.
  auto refused = node.call("POST", "/client-api/vision/scenarios", admin,
                           Json{{"primitive_key", "fire"}, {"mode", "absent"}}.dump());
  EXPECT_EQ(refused.StatusCode(), 400);
  auto sc = node.call("POST", "/client-api/vision/scenarios", admin,
                      Json{{"name", "fire"},
                           {"primitive_key", "fire"},
                           {"severity", 8},
                           {"camera_ids", Json::array({camID})},
                           {"enabled", true}}
                          .dump());
  ASSERT_EQ(sc.StatusCode(), 200) << sc.BodyText();

  ASSERT_TRUE(eventually([&] { return upserts(analyzer.Received(0, 0)) == std::vector{job}; }))
      << analyzer.Received(0, 0).size();
  Json upsert = analyzer.Received(0, 0).back()["upsert"]["job"];
  EXPECT_EQ(upsert["kind"], "KIND_CAMERA");
  EXPECT_EQ(upsert["sources"][0]["rtspUrl"],
            "rtsp://nvr:" + media::RelayPassword(node.srv->shared().getClusterSecret(), camID) +
                "@127.0.0.1:8555/cameras/" + camID);
  EXPECT_EQ(upsert["analysis"]["rules"][0]["key"], "fire");
  EXPECT_EQ(upsert["cadence"]["intervalSec"], 5);

  // A viewer of the event stream, to see the push.
  testsupport::TempDir wsDir("nvr-ws");
  testsupport::Process viewer(
      {"/usr/bin/python3", testsupport::SourcePath("server/internal/vision/testdata/ws_listen.py"),
       fmt::format("ws://127.0.0.1:{}/client-api/ws?token={}", *node.srv->Port(), admin),
       "vision_event"},
      wsDir.Path() / "out");
  ASSERT_TRUE(eventually([&] { return node.srv->shared().clientWSHub->count() == 1; }));

  // A danger verdict: a stored event with the verdict, pushed, handed to the engine.
  const std::string verdict =
      R"({"danger":true,"category":"огонь","camera":"hall","reason":"пламя"})";
  analyzer.Send({{"result",
                  {{"jobId", job},
                   {"atUnixMs", "1700000000000"},
                   {"cameraIds", Json::array({camID})},
                   {"verdict", Base64Encode(verdict)},
                   {"severity", 8},
                   {"evidence", Json::array({{{"cameraId", camID}, {"jpeg", "/9g="}}})},
                   {"usage", {{"promptTokens", 10}}}}}});
  ASSERT_TRUE(eventually([&] { return node.incidents.Vision().size() == 1; }));
  models::VisionEvent handed = node.incidents.Vision()[0];
  EXPECT_TRUE(handed.Danger);
  EXPECT_EQ(handed.Category, "огонь");
  EXPECT_EQ(handed.AnchorCameraID.String(), camID);
  EXPECT_GT(handed.ID, 0);
  auto events = node.call("GET", "/client-api/vision/events?camera=" + camID, admin);
  Json stored = Json::parse(events.BodyText());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["verdict"], Json::parse(verdict));
  EXPECT_EQ(stored[0]["severity"], 8);
  EXPECT_EQ(stored[0]["created_at"], "2023-11-14T22:13:20Z");

  ASSERT_TRUE(eventually([&] {
    return testsupport::ReadFile(wsDir.Path() / "out").find('\n') != std::string::npos;
  })) << testsupport::ReadFile(wsDir.Path() / "out");
  Json pushed = Json::parse(testsupport::ReadFile(wsDir.Path() / "out"));
  EXPECT_EQ(pushed["job_id"], job);
  EXPECT_EQ(pushed["anchor_camera_id"], camID);
  EXPECT_EQ(pushed["verdict"], Json::parse(verdict));
  EXPECT_EQ(pushed["id"], stored[0]["id"]);

  // A restarted analyzer: its first session carries every current job.
  analyzer.Stop();
  ASSERT_TRUE(analyzer.Start());
  ASSERT_TRUE(eventually([&] { return upserts(analyzer.Received(1, 0)) == std::vector{job}; }))
      << analyzer.Debug();
  svc.Stop();
}

}  // namespace
}  // namespace nvr::vision
