// python3-websockets as clients of the event stream on a loopback server:
// the snapshot by scope, the watcher's pushes by camera group, pings, the
// read limit, and a client that stops reading is dropped.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "server/internal/api/api_testing.h"
#include "server/internal/api/events_endpoint.h"
#include "server/internal/api/request_context.h"
#include "server/internal/storage/storage_testing.h"
#include "server/platform/http/mux.h"
#include "server/platform/http/testing.h"
#include "test/support/process.h"
#include "test/support/source_dir.h"
#include "test/support/temp_dir.h"

namespace nvr::api {
namespace {

using models::Json;
using models::UUID;

void reply(http::ResponseWriter& w, std::string_view text) { (void)http::WriteString(w, text); }

TEST(EventsPeer, PythonClientsGetTheirScopeAndASlowOneIsDropped) {
  testsupport::TempDir dir;
  std::unique_ptr<storage::Storage> db =
      storage::New(storage::testing::OpenMigrated(dir.Path() / "nvr.db"));
  testing::LobbyCameras cams = testing::AddLobbyCameras(*db);
  const UUID ghost = UUID::New();  // captured, not in the store

  auto log = testing::LoggerTo(std::make_shared<testing::MemoryLog>());
  wsHub hub(log);
  testing::FakeCameraStatus capture;
  capture.Set({testing::OneStreamStatus(cams.door, "recording"),
               testing::OneStreamStatus(cams.yard, "recording"),
               testing::OneStreamStatus(ghost, "recording")});
  testing::FakeCameraStateQueue incidents;
  cameraStatusWatcher watcher({.capture = &capture,
                               .cameras = db.get(),
                               .cameraGroups = db.get(),
                               .cameraEvents = db.get(),
                               .clients = &hub,
                               .incidents = &incidents,
                               .log = log});
  eventsHandlers h{base{log}};
  h.hub = &hub;
  h.capture = &capture;
  h.cameraGroups = db.get();

  http::Mux mux;
  // The token check's part: the caller's identity, here from the query.
  mux.Handle("GET /client-api/ws", [&](http::ResponseWriter& w, http::Request& r) {
    clientIdentity id{.UserID = r.Query("user"), .GroupID = r.Query("group")};
    if (auto cg = UUID::Parse(r.Query("cg"))) id.CameraGroupIDs.push_back(*cg);
    setClientIdentity(r, std::move(id));
    h.wsEvents(w, r);
  });
  mux.Handle("GET /test/status", [&](http::ResponseWriter& w, http::Request& r) {
    capture.Put(testing::OneStreamStatus(*UUID::Parse(r.Query("camera")), r.Query("state"),
                                         r.Query("err")));
    reply(w, "ok");
  });
  mux.Handle("GET /test/push", [&](http::ResponseWriter& w, http::Request& r) {
    if (r.Query("kind") == "user") {
      hub.broadcastToUser(r.Query("type"), Json::object(), r.Query("id"));
    } else {
      hub.broadcastFiltered(r.Query("type"), Json::object(), std::nullopt);
    }
    reply(w, "ok");
  });
  mux.Handle("GET /test/flood", [&](http::ResponseWriter& w, http::Request& r) {
    const std::string pad(std::stoul(r.Query("size")), 'f');
    for (int i = 0, n = std::stoi(r.Query("n")); i < n; ++i) {
      hub.broadcastToUser("flood", Json{{"i", i}, {"pad", pad}}, r.Query("id"));
    }
    reply(w, "ok");
  });
  mux.Handle("GET /test/count", [&](http::ResponseWriter& w, http::Request&) {
    reply(w, std::to_string(hub.count()));
  });
  http::testing::TestServer srv(mux.AsHandler());
  ASSERT_NE(srv.Port(), 0);

  // The watcher's first pass only learns the statuses; changes count after it.
  watcher.Start(Context());
  for (int i = 0; i < 3000 && capture.Calls() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(capture.Calls(), 0);

  const std::string out =
      testsupport::RunCommand(
          fmt::format(
              "timeout 120 /usr/bin/python3 {} {} {} {} {} {} 2>&1",
              testsupport::SourcePath("server/internal/api/testdata/events_client.py").string(),
              srv.URL(), cams.door.String(), cams.yard.String(), ghost.String(),
              cams.lobby.String()))
          .output;
  watcher.Stop();
  hub.Close();

  for (const std::string line : {
           // Every captured camera, the one missing from the store too.
           "unrestricted snapshot door:recording ghost:recording yard:recording |\n",
           "restricted snapshot door:recording |\n",
           "unrestricted pushes door:error yard:error |\n",
           // Never a camera in no group.
           "restricted pushes door:error to_u2\n",
           "pong\n",
           "after 512 bytes after_512\n",
           "600 bytes: closed 1009\n",
           "slow client dropped True\n",
           "other client still_served\n",
           "slow client: flood in order True cut short True then closed\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "in:\n" << out;
  }
  EXPECT_EQ(incidents.Lines().size(), 2u);
}

}  // namespace
}  // namespace nvr::api
