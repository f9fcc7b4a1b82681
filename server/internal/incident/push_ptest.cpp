// python3-websockets as event clients of a listening node: incidents opened,
// aggregated and resolved by the engine's camera-state worker reach the
// clients allowed to see their camera, and every client when they have none;
// so do the incidents that peers replicate.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/support/files.h"
#include "test/support/incident_node_testing.h"
#include "test/support/process.h"
#include "test/support/source_dir.h"

namespace nvr::incident {
namespace {

using namespace std::chrono_literals;
using models::Camera;
using models::UUID;
using testing::IncidentNode;

TEST(IncidentPush, ByCameraScope) {
  IncidentNode f;
  ASSERT_TRUE(f.start());
  // cam01 is the lobby's door; cam02 to cam10 are in no group.
  std::vector<Camera> cams;
  for (int k = 1; k <= 10; ++k) {
    Camera c{.ID = k == 1 ? f.cams.door : UUID::New(),
             .Name = fmt::format("cam{:02}", k),
             .Enabled = true};
    if (k > 1) {
      ASSERT_TRUE(f.n.db->CreateCamera(Context(), c));
    }
    c.AssignedNodeID = f.n.cluster.NodeID();  // as the watcher loads it on its node
    cams.push_back(c);
  }

  const auto out = f.n.dir.Path() / "clients.out";
  testsupport::Process clients(
      {"/usr/bin/timeout", "240", "/usr/bin/python3",
       testsupport::SourcePath("server/internal/incident/testdata/incident_clients.py").string(),
       fmt::format("http://127.0.0.1:{}", f.srv->Port().value_or(0)), f.admin, f.lobbyOnly},
      out);
  for (int i = 0; i < 24000 && f.srv->shared().clientWSHub->count() < 2; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(f.srv->shared().clientWSHub->count(), 2u);

  for (const Camera& c : cams) f.engine->EnqueueCameraState(c, "recording", "offline", "");
  f.engine->EnqueueCameraState(cams[0], "offline", "recording", "");
  // Queued behind the camera states: once both clients have its push, they
  // were all handled (the peers' incidents below come after it).
  const std::string back =
      "incident_updated resolved Камера недоступна: cam01 / потеряна связь с камерой / auto: "
      "камера снова на связи";
  auto received = [&] {
    std::ifstream in(out);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  for (int i = 0; i < 24000; ++i) {
    const std::string text = received();
    if (text.find("all " + back) != std::string::npos &&
        text.find("lobby " + back) != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Incidents a peer replicated are pushed by the same rule.
  for (const UUID& cam : {f.cams.yard, f.cams.door}) {
    models::Incident peer{.ID = UUID::New(),
                          .Source = "manual",
                          .Type = "manual",
                          .Title = "peer " + std::string(cam == f.cams.door ? "door" : "yard"),
                          .CameraID = cam,
                          .CameraIDs = {cam},
                          .Status = "open",
                          .OriginNode = UUID::New()};
    f.n.cluster.Apply({.EventType = std::string(models::kEventIncidentOpened),
                       .Payload = models::Json(models::IncidentPayload{peer}).dump(),
                       .NodeOrigin = peer.OriginNode,
                       .CreatedAt = std::chrono::system_clock::now()});
  }
  ASSERT_TRUE(f.engine->OpenManual(Context(), "end", "", 1, std::nullopt, ""));
  ASSERT_EQ(clients.Wait(), 0);

  const std::string text = received();
  const std::string mass = "incident open Массовый сбой: камеры недоступны / Недоступно камер: 10";
  std::vector<std::string> all;
  for (int k = 1; k <= 9; ++k) {
    all.push_back(
        fmt::format("incident open Камера недоступна: cam{:02} / потеряна связь с камерой", k));
  }
  all.push_back(mass);
  all.push_back(back);
  all.push_back("incident open peer yard / ");
  all.push_back("incident open peer door / ");
  all.push_back("done");
  EXPECT_EQ(testsupport::LinesAfter(text, "all "), all) << text;
  EXPECT_EQ(testsupport::LinesAfter(text, "lobby "),
            (std::vector<std::string>{all[0], mass, back, "incident open peer door / ", "done"}))
      << text;
}

}  // namespace
}  // namespace nvr::incident
