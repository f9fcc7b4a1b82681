// Twelve cameras of one fake camera recorded by the real capture manager; the
// API server's status watcher feeds the engine. The camera stops: nine camera
// incidents and one mass incident reach the clients, the restricted one only
// the lobby's and the mass incident; it restarts: all of them resolve. A
// camera disabled afterwards opens nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/capture/local_files_test_util.h"
#include "server/internal/capture/manager.h"
#include "test/peers/fake_camera.h"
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

// Polls `done` for up to `limit`.
template <class Pred>
bool waitFor(Pred done, std::chrono::seconds limit = 180s) {
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

size_t countPrefix(const std::vector<std::string>& lines, std::string_view prefix) {
  return size_t(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.starts_with(prefix); }));
}

TEST(IncidentOutage, FakeCameraStopsAndRestarts) {
  testpeers::FakeCamera camera({.mounts = {{"/cam", "h264"}}});
  ASSERT_TRUE(camera.Start());
  IncidentNode f;
  capture::testing::storeRows rows(*f.n.db);
  capture::testing::localFiles files((f.n.dir.Path() / "media").string());
  auto manager = capture::New(f.n.root, rows, files, rows, api::testing::LoggerTo(f.n.logs),
                              capture::Config{.SegmentDuration = std::chrono::seconds(2)});
  f.useCapture(*manager);
  const UUID node = f.n.cluster.NodeID();
  ASSERT_TRUE(f.n.db->UpsertNode(Context(), {.ID = node, .Name = "here", .Status = "online"}));

  std::vector<Camera> cams;
  for (int k = 1; k <= 12; ++k) {
    Camera c{.ID = UUID::New(),
             .Name = fmt::format("cam{:02}", k),
             .AssignedNodeID = node,
             .Enabled = true};
    c.Streams.emplace();
    c.Streams->push_back({.URL = camera.URL("/cam"), .Role = "main"});
    ASSERT_TRUE(f.n.db->CreateCamera(Context(), c));
    cams.push_back(c);
  }
  // cam01 is in the lobby with the door.
  ASSERT_TRUE(f.n.db->SetCameraGroupMembers(Context(), f.cams.lobby, {f.cams.door, cams[0].ID}));
  ASSERT_TRUE(f.start());
  for (const Camera& c : cams) ASSERT_TRUE(manager->Start(f.n.root, c));
  auto allIn = [&](std::string_view state) {
    auto st = manager->StatusAll();
    return st.size() == cams.size() &&
           std::all_of(st.begin(), st.end(), [&](const auto& s) { return s.State == state; });
  };
  ASSERT_TRUE(waitFor([&] { return allIn("recording"); }));

  const auto out = f.n.dir.Path() / "clients.out";
  testsupport::Process clients(
      {"/usr/bin/timeout", "600", "/usr/bin/python3",
       testsupport::SourcePath("server/internal/incident/testdata/incident_clients.py").string(),
       fmt::format("http://127.0.0.1:{}", f.srv->Port().value_or(0)), f.admin, f.lobbyOnly},
      out);
  ASSERT_TRUE(waitFor([&] { return f.srv->shared().clientWSHub->count() == 2; }));
  // Two passes of the watcher, so that it has seen them all recording.
  std::this_thread::sleep_for(2 * api::kStatusWatchInterval);

  camera.Stop();
  auto massDown = [&](std::string_view text) {
    auto m = f.n.db->FindOpenIncidentByDedup(Context(), massDedup(node));
    return m && *m && (*m)->Description == text;
  };
  ASSERT_TRUE(waitFor([&] { return massDown("Недоступно камер: 12"); }));

  ASSERT_TRUE(camera.Start());
  auto noneOpen = [&] {
    auto open = f.n.db->ListIncidents(Context(), {.Statuses = {"open", "acked"}});
    return open && open->empty();
  };
  ASSERT_TRUE(waitFor(noneOpen));

  // Disabling a camera stops its capture: the watcher reports it offline,
  // and that is no outage.
  const UUID off = cams[1].ID;
  auto eventsOf = [&](const UUID& id) {
    auto evs = f.n.db->ListCameraEvents(Context(), id, 0, "", 1000);
    return evs ? evs->size() : 0;
  };
  const size_t before = eventsOf(off);
  auto put = f.call("PUT", "/client-api/cameras/" + off.String(), f.admin, R"({"enabled":false})");
  ASSERT_EQ(put.StatusCode(), 200) << put.BodyText();
  ASSERT_TRUE(waitFor([&] { return eventsOf(off) > before; }));
  // Queued after it: a down of the door as its own node would report it.
  // Still inside the mass window it opens a new mass incident, which lists
  // every camera the engine counts as down; later, an incident of its own.
  Camera door{.ID = f.cams.door, .Name = "door", .AssignedNodeID = node, .Enabled = true};
  f.engine->EnqueueCameraState(door, "recording", "offline", "");
  std::optional<models::Incident> marker;
  ASSERT_TRUE(waitFor([&] {
    for (const std::string& key : {massDedup(node), camDownDedup(door.ID)}) {
      auto open = f.n.db->FindOpenIncidentByDedup(Context(), key);
      if (open && *open) marker = **open;
    }
    return marker.has_value();
  }));
  EXPECT_EQ(marker->CameraIDs, std::vector<UUID>{door.ID});
  auto ofOff = f.n.db->ListIncidents(Context(), {.Statuses = {"open", "acked"}, .CameraID = off});
  ASSERT_TRUE(ofOff);
  EXPECT_TRUE(ofOff->empty());

  ASSERT_TRUE(f.engine->OpenManual(Context(), "end", "", 1, std::nullopt, ""));
  ASSERT_EQ(clients.Wait(), 0);
  manager->StopAll();

  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<std::string> all = testsupport::LinesAfter(text, "all ");
  EXPECT_EQ(countPrefix(all, "incident open Камера недоступна: cam"), 9u) << text;
  EXPECT_EQ(
      countPrefix(all, "incident open Массовый сбой: камеры недоступны / Недоступно камер: 10"), 1u)
      << text;
  EXPECT_EQ(countPrefix(all, "incident_updated resolved Камера недоступна: "), 9u) << text;
  for (const std::string& l : all) {
    if (l.starts_with("incident_updated resolved Камера")) {
      EXPECT_TRUE(l.ends_with(" / auto: камера снова на связи")) << l;
    }
  }
  EXPECT_EQ(countPrefix(all,
                        "incident_updated resolved Массовый сбой: камеры недоступны / "
                        "Недоступно камер: "),
            1u)
      << text;
  EXPECT_NE(text.find("all incident_updated open Массовый сбой: камеры недоступны / Недоступно "
                      "камер: 12"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" / auto: камеры восстановлены"), std::string::npos) << text;

  // The restricted client: the mass incidents' changes, the door's, and
  // cam01's own incident only if it had one.
  const std::vector<std::string> lobby = testsupport::LinesAfter(text, "lobby ");
  for (const std::string& l : lobby) {
    if (l == "done" || l.find("Массовый сбой") != std::string::npos) continue;
    EXPECT_TRUE(l.find("Камера недоступна: cam01 ") != std::string::npos ||
                l.find("Камера недоступна: door ") != std::string::npos)
        << l;
  }
  EXPECT_GE(countPrefix(lobby, "incident open Массовый сбой"), 1u) << text;
}

}  // namespace
}  // namespace nvr::incident
