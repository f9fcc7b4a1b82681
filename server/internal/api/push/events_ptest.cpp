// python3-websockets as clients of the event stream on a loopback server:
// the snapshot by scope, the watcher's pushes by camera group, pings and
// pongs, the read limit, and a client that stops reading is dropped.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "server/internal/api/http/request_context.h"
#include "server/internal/api/push/events_endpoint.h"
#include "server/internal/storage/storage_testing.h"
#include "server/platform/http/mux.h"
#include "server/platform/http/testing.h"
#include "test/support/api_testing.h"
#include "test/support/process.h"
#include "test/support/source_dir.h"
#include "test/support/temp_dir.h"

namespace nvr::api {
namespace {

using models::Json;
using models::UUID;

void reply(http::ResponseWriter& w, std::string_view text) { (void)http::WriteString(w, text); }

// The events endpoint, its hub and the status watcher over a real store with
// the lobby cameras and "ghost" (captured, not in the store), all recording.
// The scripts drive the server through /test/* routes.
class EventsPeer : public ::testing::Test {
 protected:
  EventsPeer() {
    capture_.Set({testing::OneStreamStatus(cams_.door, "recording"),
                  testing::OneStreamStatus(cams_.yard, "recording"),
                  testing::OneStreamStatus(ghost_, "recording")});
    h_.hub = &hub_;
    h_.capture = &capture_;
    h_.cameraGroups = db_.get();

    // The token check's part: the caller's identity, here from the query.
    mux_.Handle("GET /client-api/ws", [this](http::ResponseWriter& w, http::Request& r) {
      clientIdentity id{.UserID = r.Query("user"), .GroupID = r.Query("group")};
      if (auto cg = UUID::Parse(r.Query("cg"))) id.CameraGroupIDs.push_back(*cg);
      setClientIdentity(r, std::move(id));
      h_.wsEvents(w, r);
    });
    mux_.Handle("GET /test/status", [this](http::ResponseWriter& w, http::Request& r) {
      capture_.Put(testing::OneStreamStatus(*UUID::Parse(r.Query("camera")), r.Query("state"),
                                            r.Query("err")));
      reply(w, "ok");
    });
    mux_.Handle("GET /test/push", [this](http::ResponseWriter& w, http::Request& r) {
      if (r.Query("kind") == "user") {
        hub_.broadcastToUser(r.Query("type"), Json::object(), r.Query("id"));
      } else {
        hub_.broadcastFiltered(r.Query("type"), Json::object(), std::nullopt);
      }
      reply(w, "ok");
    });
    mux_.Handle("GET /test/flood", [this](http::ResponseWriter& w, http::Request& r) {
      const std::string pad(std::stoul(r.Query("size")), 'f');
      for (int i = 0, n = std::stoi(r.Query("n")); i < n; ++i) {
        hub_.broadcastToUser("flood", Json{{"i", i}, {"pad", pad}}, r.Query("id"));
      }
      reply(w, "ok");
    });
    mux_.Handle("GET /test/count", [this](http::ResponseWriter& w, http::Request&) {
      reply(w, std::to_string(hub_.count()));
    });
  }
  ~EventsPeer() override {
    watcher_.Stop();
    hub_.Close();
  }

  // The script's standard output and error.
  std::string runScript(std::string_view script) {
    return testsupport::RunCommand(
               fmt::format("timeout 240 /usr/bin/python3 {} {} {} {} {} {} 2>&1",
                           testsupport::SourcePath("server/internal/api/testdata/").string() +
                               std::string(script),
                           srv_.URL(), cams_.door.String(), cams_.yard.String(), ghost_.String(),
                           cams_.lobby.String()))
        .output;
  }

  static void expectLines(const std::string& out, std::initializer_list<std::string_view> lines) {
    for (std::string_view line : lines) {
      EXPECT_NE(out.find(line), std::string::npos) << line << "in:\n" << out;
    }
  }

  testsupport::TempDir dir_;
  std::unique_ptr<storage::Storage> db_ =
      storage::New(storage::testing::OpenMigrated(dir_.Path() / "nvr.db"));
  testing::LobbyCameras cams_ = testing::AddLobbyCameras(*db_);
  const UUID ghost_ = UUID::New();
  log::Logger log_ = testing::LoggerTo(std::make_shared<testing::MemoryLog>());
  wsHub hub_{log_};
  testing::FakeCameraStatus capture_;
  testing::FakeCameraStateQueue incidents_;
  cameraStatusWatcher watcher_{{.capture = &capture_,
                                .cameras = db_.get(),
                                .cameraGroups = db_.get(),
                                .cameraEvents = db_.get(),
                                .clients = &hub_,
                                .incidents = &incidents_,
                                .log = log_}};
  eventsHandlers h_{base{log_}};
  http::Mux mux_;
  http::testing::TestServer srv_{mux_.AsHandler()};
};

TEST_F(EventsPeer, ClientsGetTheirScopeAndASlowOneIsDropped) {
  ASSERT_NE(srv_.Port(), 0);
  // The watcher's first pass only learns the statuses; changes count after it.
  watcher_.Start(Context());
  for (int i = 0; i < 3000 && capture_.Calls() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(capture_.Calls(), 0);

  const std::string out = runScript("events_client.py");
  expectLines(out, {
                       "plain GET 400\n",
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
                   });
  EXPECT_EQ(incidents_.Lines().size(), 2u);
}

// About a minute: the server pings every 30 s and gives up 60 s after the
// last pong.
TEST_F(EventsPeer, AClientThatStopsAnsweringPingsIsDisconnected) {
  ASSERT_NE(srv_.Port(), 0);
  const std::string out = runScript("events_keepalive.py");
  expectLines(out, {
                       "silent client closed\n",
                       "answering client answered a ping True\n",
                       "answering client still_open\n",
                   });
}

}  // namespace
}  // namespace nvr::api
