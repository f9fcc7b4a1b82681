// The node's vision side against an independent analyzer: Debian's
// python3-grpcio serving the node's own schema (testdata/fake_analyzer.py).
// Jobs come from scenarios made through the API for a camera of the fake
// camera, captured here and served by the RTSP relay, which the analyzer's
// ffprobe plays; verdicts become stored vision events, pushes and incidents of
// the incident engine; a restarted analyzer gets the jobs again without any
// API call.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "server/internal/capture/manager.h"
#include "server/internal/incident/texts.h"
#include "server/internal/streaming/live_peer_testing.h"
#include "server/internal/streaming/relay.h"
#include "server/internal/vision/manager.h"
#include "server/internal/vision/results.h"
#include "server/internal/vision/service.h"
#include "server/pkg/media/relay_auth.h"
#include "server/platform/core/ids.h"
#include "test/peers/fake_camera.h"
#include "test/support/eventually.h"
#include "test/support/files.h"
#include "test/support/incident_node_testing.h"
#include "test/support/loopback.h"
#include "test/support/process.h"
#include "test/support/source_dir.h"
#include "test/support/temp_dir.h"

namespace nvr::vision {
namespace {

using models::Json;
namespace fs = std::filesystem;

bool eventually(const std::function<bool()>& pred) {
  return testsupport::Eventually(pred, std::chrono::seconds(60), std::chrono::milliseconds(50));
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
    for (const std::string& line :
         testsupport::FinishedLines(testsupport::ReadFile(dir_.Path() / "received.jsonl"))) {
      Json rec = Json::parse(line);
      if (rec["generation"] == generation && rec["session"] == n) out.push_back(rec["message"]);
    }
    return out;
  }
  // Sends the AnalyzerMessage (protobuf JSON: bytes in base64) to every session.
  void Send(const Json& msg) { command({{"send", msg}}); }
  // Has ffprobe play the sources of the job's last upsert, with the URLs'
  // credentials and without.
  void Probe(const std::string& jobID) { command({{"probe", jobID}}); }
  // One {"given", "bare"} per source once the probe is done.
  std::optional<Json> Probed(const std::string& jobID) const {
    fs::path out = dir_.Path() / ("probe-" + jobID + ".json");
    if (!fs::exists(out)) return std::nullopt;
    return Json::parse(testsupport::ReadFile(out));
  }

 private:
  void command(const Json& cmd) {
    fs::path tmp = dir_.Path() / "cmd.tmp";
    testsupport::WriteFile(tmp, cmd.dump());
    fs::rename(tmp, dir_.Path() / fmt::format("cmd-{:06}.json", ++sent_));
  }

  testsupport::TempDir dir_{"nvr-analyzer"};
  Json primitives_;
  std::optional<testsupport::Process> proc_;
  // Kept across restarts, so of our choosing (test/support/loopback.h).
  int port_ = testsupport::FreeLoopbackPort();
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

// The relay's password follows the API's cluster secret, as on the node.
class apiSecret final : public streaming::ClusterSecret {
 public:
  explicit apiSecret(const incident::testing::IncidentNode& node) : node_(node) {}
  std::string Current() const override { return node_.srv->shared().getClusterSecret(); }

 private:
  const incident::testing::IncidentNode& node_;
};

// A verdict as the analyzer sends it for the camera job.
Json result(const std::string& job, const std::string& camID, const std::string& verdict,
            int severity) {
  return {{"result",
           {{"jobId", job},
            {"atUnixMs", "1700000000000"},
            {"cameraIds", Json::array({camID})},
            {"verdict", Base64Encode(verdict)},
            {"severity", severity},
            {"evidence", Json::array({{{"cameraId", camID}, {"jpeg", "/9g="}}})},
            {"usage", {{"promptTokens", 10}}}}}};
}

// The node's capture, relay, API with the incident engine, vision client and
// job service, in the order the node builds them.
class VisionAnalyzerPeer : public ::testing::Test {
 protected:
  void TearDown() override {
    if (svc) svc->Stop();
    if (relay) relay->Close();
    cap->StopAll();
  }

  streaming::testing::discardSegments recordings;
  std::unique_ptr<capture::Capturer> cap =
      capture::New(Context(), recordings, recordings, recordings, log::Logger(), {});
  incident::testing::IncidentNode f;
  std::unique_ptr<streaming::RelayCapture> relayCap = streaming::CaptureForRelay(*cap);
  apiSecret secret{f};
  std::unique_ptr<streaming::RTSPRelay> relay;
  std::unique_ptr<Manager> mgr;
  std::unique_ptr<StoreConfig> config;
  std::unique_ptr<Service> svc;
};

TEST_F(VisionAnalyzerPeer, JobsVerdictsIncidentsAndARestartedAnalyzer) {
  PythonAnalyzer analyzer(
      Json::array({{{"key", "fire"}, {"label", "Огонь"}, {"defaultSeverity", 8}},
                   {{"key", "guard"}, {"supportsAbsence", true}}}));
  ASSERT_TRUE(analyzer.Start());
  testpeers::FakeCamera camera({.mounts = {{"/main", "h264"}}});
  ASSERT_TRUE(camera.Start());

  f.useCapture(*cap);
  ASSERT_TRUE(f.start());
  relay = streaming::NewRTSPRelay(f.n.rt, *relayCap, secret, log::Logger(), "127.0.0.1:0");
  ASSERT_TRUE(relay->Start());
  const models::UUID nodeID = f.n.cluster.NodeID();
  log::Logger logger = api::testing::LoggerTo(f.n.logs);
  mgr = NewManager(
      analyzer.Addr(), logger,
      NewResultHandler(
          nodeID, logger,
          {.store = [&](const Context& c,
                        models::VisionEvent& e) { return f.n.db->InsertVisionEvent(c, e); },
           .broadcast = [&](const models::VisionEvent& e) { f.srv->BroadcastVisionEvent(e); },
           .ingest = [&](const Context& c,
                         const models::VisionEvent& e) { f.srv->IngestVision(c, e); },
           .given = [&](const std::string& job) { return mgr->GivenCameras(job); }}));
  config = std::make_unique<StoreConfig>(*f.n.db);
  const std::string relayAddr = fmt::format("127.0.0.1:{}", relay->Port());
  svc = NewService(
      *mgr, *config, nodeID, relayAddr, [&] { return f.srv->shared().getClusterSecret(); }, logger);
  f.srv->SetVisionReconcile([&] { svc->TriggerReconcile(); });
  f.srv->SetVisionPrimitives([&](const Context& c) { return mgr->ListPrimitives(c); });
  svc->Start(f.n.root);
  const std::string& admin = f.admin;

  // The primitives are the analyzer's, in its order.
  auto prims = f.call("GET", "/client-api/vision/primitives", admin);
  ASSERT_EQ(prims.StatusCode(), 200) << prims.BodyText();
  Json list = Json::parse(prims.BodyText());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["label"], "Огонь");
  EXPECT_EQ(list[0]["default_severity"], 8);
  EXPECT_EQ(list[1]["supports_absence"], true);

  // Made through the API, the camera is captured at once.
  auto cam =
      f.call("POST", "/client-api/cameras", admin,
             Json{{"name", "hall"},
                  {"enabled", true},
                  {"streams", Json::array({{{"url", camera.URL("/main")}, {"role", "main"}}})}}
                 .dump());
  ASSERT_EQ(cam.StatusCode(), 201) << cam.BodyText();
  const std::string camID = Json::parse(cam.BodyText())["id"];
  const std::string job = "cam-" + camID;

  // The primitives check runs against the analyzer's answer.
  auto refused = f.call("POST", "/client-api/vision/scenarios", admin,
                        Json{{"primitive_key", "fire"}, {"mode", "absent"}}.dump());
  EXPECT_EQ(refused.StatusCode(), 400);
  auto sc = f.call("POST", "/client-api/vision/scenarios", admin,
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
            "rtsp://nvr:" + media::RelayPassword(f.srv->shared().getClusterSecret(), camID) + "@" +
                relayAddr + "/cameras/" + camID);
  EXPECT_EQ(upsert["analysis"]["rules"][0]["key"], "fire");
  EXPECT_EQ(upsert["cadence"]["intervalSec"], 5);

  // The analyzer plays the source once the relay can serve it; the verdicts
  // below go on meanwhile.
  ASSERT_TRUE(eventually([&] {
    return !std::get<2>(cap->VideoParamsRaw(*models::UUID::Parse(camID))).empty();
  })) << "capture never started";
  analyzer.Probe(job);

  // A viewer of the event stream, to see the push.
  testsupport::TempDir wsDir("nvr-ws");
  testsupport::Process viewer(
      {"/usr/bin/python3", testsupport::SourcePath("server/internal/vision/testdata/ws_listen.py"),
       fmt::format("ws://127.0.0.1:{}/client-api/ws?token={}", *f.srv->Port(), admin),
       "vision_event"},
      wsDir.Path() / "out");
  ASSERT_TRUE(eventually([&] { return f.srv->shared().clientWSHub->count() == 1; }));

  // A danger verdict: a stored event with the verdict, pushed, and a critical
  // incident of the engine pointing at it.
  const std::string danger =
      R"({"danger":true,"category":"огонь","camera":"hall","reason":"пламя"})";
  analyzer.Send(result(job, camID, danger, 8));
  const std::string incidentsOfCamera = "/client-api/incidents?camera=" + camID;
  Json incidents;
  ASSERT_TRUE(eventually([&] {
    incidents = Json::parse(f.call("GET", incidentsOfCamera, admin).BodyText());
    return incidents.size() == 1;
  }));
  auto events = f.call("GET", "/client-api/vision/events?camera=" + camID, admin);
  Json stored = Json::parse(events.BodyText());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["verdict"], Json::parse(danger));
  EXPECT_EQ(stored[0]["severity"], 8);
  EXPECT_EQ(stored[0]["created_at"], "2023-11-14T22:13:20Z");
  const Json& opened = incidents[0];
  EXPECT_EQ(opened["source"], "vision");
  EXPECT_EQ(opened["type"], "danger:огонь");
  EXPECT_EQ(opened["severity"], 8);
  EXPECT_EQ(opened["level"], "critical");
  EXPECT_EQ(opened["title"], "Опасность: огонь");
  EXPECT_EQ(opened["description"], "пламя");
  EXPECT_EQ(opened["status"], "open");
  EXPECT_EQ(opened["camera_id"], camID);
  EXPECT_EQ(opened["event_time"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(opened["ref_type"], "vision_event");
  EXPECT_EQ(opened["ref_id"], std::to_string(stored[0]["id"].get<int64_t>()));

  ASSERT_TRUE(eventually([&] {
    return testsupport::ReadFile(wsDir.Path() / "out").find('\n') != std::string::npos;
  })) << testsupport::ReadFile(wsDir.Path() / "out");
  Json pushed = Json::parse(testsupport::ReadFile(wsDir.Path() / "out"));
  EXPECT_EQ(pushed["job_id"], job);
  EXPECT_EQ(pushed["anchor_camera_id"], camID);
  EXPECT_EQ(pushed["verdict"], Json::parse(danger));
  EXPECT_EQ(pushed["id"], stored[0]["id"]);

  // The danger gone: the engine resolves the incident by itself.
  analyzer.Send(
      result(job, camID, R"({"danger":false,"category":"нет","camera":"hall","reason":""})", 0));
  const std::string openedPath = "/client-api/incidents/" + opened["id"].get<std::string>();
  Json resolved;
  ASSERT_TRUE(eventually([&] {
    resolved = Json::parse(f.call("GET", openedPath, admin).BodyText());
    return resolved["status"] == "resolved";
  })) << resolved.dump();
  EXPECT_EQ(resolved["resolution"], incident::texts::kDangerGone);
  EXPECT_EQ(Json::parse(f.call("GET", incidentsOfCamera, admin).BodyText()).size(), 1u);
  // Both changes went out to the peers.
  EXPECT_EQ(f.replicated(),
            (std::vector<std::string>{"incident_opened open", "incident_updated resolved"}));

  // The analyzer's ffprobe played the source with the job's credentials, and
  // was refused without them.
  std::optional<Json> probed;
  ASSERT_TRUE(eventually([&] { return (probed = analyzer.Probed(job)).has_value(); }))
      << analyzer.Debug();
  ASSERT_EQ(probed->size(), 1u);
  EXPECT_EQ((*probed)[0]["given"]["rc"], 0) << probed->dump();
  EXPECT_EQ((*probed)[0]["given"]["output"], "h264,320,240\n") << probed->dump();
  EXPECT_NE((*probed)[0]["bare"]["rc"], 0) << probed->dump();
  EXPECT_NE((*probed)[0]["bare"]["output"].get<std::string>().find("401"), std::string::npos)
      << probed->dump();

  // A restarted analyzer: its first session carries every current job.
  analyzer.Stop();
  ASSERT_TRUE(analyzer.Start());
  ASSERT_TRUE(eventually([&] { return upserts(analyzer.Received(1, 0)) == std::vector{job}; }))
      << analyzer.Debug();
}

}  // namespace
}  // namespace nvr::vision
