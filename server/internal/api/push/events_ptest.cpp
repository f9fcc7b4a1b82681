// python3-websockets as clients of a listening node's event stream, each with
// the access token of an account of its own: the snapshot by scope, the
// watcher's pushes by camera group, pings and pongs, the read limit, and a
// client that stops reading is dropped.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "server/platform/http/mux.h"
#include "server/platform/http/testing.h"
#include "test/support/api_routes_testing.h"
#include "test/support/process.h"
#include "test/support/source_dir.h"

namespace nvr::api {
namespace {

using models::Json;
using models::kPermLiveView;
using models::UUID;
using testing::OneStreamStatus;

void writeText(http::ResponseWriter& w, std::string_view text) { (void)http::WriteString(w, text); }

// A node with the cameras "door" (in the camera group "lobby") and "yard" (in
// none), made as an administrator makes them, and "ghost", captured but not
// in the store; all three are recording. The scripts drive the node through
// the /test/* routes of a control server of the test's own.
class EventsPeer : public testing::RouteTest {
 protected:
  EventsPeer() {
    node.capture.SetStatus({OneStreamStatus(door_, "recording"),
                            OneStreamStatus(yard_, "recording"),
                            OneStreamStatus(ghost_, "recording")});
    control_.Handle("GET /test/status", [this](http::ResponseWriter& w, http::Request& r) {
      node.capture.PutStatus(
          OneStreamStatus(*UUID::Parse(r.Query("camera")), r.Query("state"), r.Query("err")));
      writeText(w, "ok");
    });
    control_.Handle("GET /test/push", [this](http::ResponseWriter& w, http::Request& r) {
      if (r.Query("kind") == "user") {
        hub_.broadcastToUser(r.Query("type"), Json::object(), r.Query("id"));
      } else {
        hub_.broadcastFiltered(r.Query("type"), Json::object(), std::nullopt);
      }
      writeText(w, "ok");
    });
    control_.Handle("GET /test/flood", [this](http::ResponseWriter& w, http::Request& r) {
      const std::string pad(std::stoul(r.Query("size")), 'f');
      for (int i = 0, n = std::stoi(r.Query("n")); i < n; ++i) {
        hub_.broadcastToUser("flood", Json{{"i", i}, {"pad", pad}}, r.Query("id"));
      }
      writeText(w, "ok");
    });
    control_.Handle("GET /test/count", [this](http::ResponseWriter& w, http::Request&) {
      writeText(w, std::to_string(hub_.count()));
    });
  }

  // Starts the node on loopback; returns after its status watcher's first
  // pass, which only learns the statuses: changes count after it.
  void listen() {
    const int before = node.capture.StatusAllCalls();
    ASSERT_TRUE(node.srv->Start());
    for (int i = 0; i < 3000 && node.capture.StatusAllCalls() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(node.capture.StatusAllCalls(), before);
  }

  // An account holding exactly `perms`, limited to `cameraGroups` when there
  // are any: its access token and its user id.
  Json account(const std::vector<std::string_view>& perms,
               const std::vector<UUID>& cameraGroups = {}) {
    std::string token = user(perms, cameraGroups);
    Result<auth::ClientClaims> claims = node.tokens.ValidateToken(ctx, token);
    EXPECT_TRUE(claims) << claims.error();
    return {{"token", token}, {"id", claims ? claims->UserID : ""}};
  }

  // The script's standard output and error; it is given the node's and the
  // control server's URLs, the cameras' names by id and `clients`.
  std::string runScript(std::string_view script, const Json& clients) {
    const Json args{
        {"node", fmt::format("http://127.0.0.1:{}", node.srv->Port().value_or(0))},
        {"control", controlSrv_.URL()},
        {"cameras",
         {{door_.String(), "door"}, {yard_.String(), "yard"}, {ghost_.String(), "ghost"}}},
        {"clients", clients}};
    return testsupport::RunCommand(
               fmt::format("timeout 240 /usr/bin/python3 {}{} '{}' 2>&1",
                           testsupport::SourcePath("server/internal/api/testdata/").string(),
                           script, args.dump()))
        .output;
  }

  static void expectLines(const std::string& out, std::initializer_list<std::string_view> lines) {
    for (std::string_view line : lines) {
      EXPECT_NE(out.find(line), std::string::npos) << line << "in:\n" << out;
    }
  }

  const UUID door_ = camera("door").ID;
  const UUID yard_ = camera("yard").ID;
  const UUID lobby_ = cameraGroup("lobby", {door_});
  const UUID ghost_ = UUID::New();
  wsHub& hub_ = *node.parts->Shared().Hub;
  http::Mux control_;
  http::testing::TestServer controlSrv_{control_.AsHandler()};
};

TEST_F(EventsPeer, ClientsGetTheirScopeAndASlowOneIsDropped) {
  ASSERT_NE(controlSrv_.Port(), 0);
  ASSERT_NO_FATAL_FAILURE(listen());

  const std::string out =
      runScript("events_client.py", {{"everyone", account({kPermLiveView})},
                                     {"lobby", account({kPermLiveView}, {lobby_})},
                                     {"slow", account({kPermLiveView})},
                                     {"no_live_view", account({})}});
  expectLines(out, {
                       "plain GET without a token 401\n",
                       "plain GET 400\n",
                       "without live_view: refused 403\n",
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
  // The watcher hands each change of a stored camera to the incident engine.
  EXPECT_EQ(node.incidents.States(),
            (std::vector<std::string>{door_.String() + " recording->error",
                                      yard_.String() + " recording->error"}));
}

// About a minute: the server pings every 30 s and gives up 60 s after the
// last pong.
TEST_F(EventsPeer, AClientThatStopsAnsweringPingsIsDisconnected) {
  ASSERT_NE(controlSrv_.Port(), 0);
  ASSERT_TRUE(node.srv->Start());
  const std::string out = runScript("events_keepalive.py", {{"answering", account({kPermLiveView})},
                                                            {"silent", account({kPermLiveView})}});
  expectLines(out, {
                       "silent client closed\n",
                       "answering client answered a ping True\n",
                       "answering client still_open\n",
                   });
}

}  // namespace
}  // namespace nvr::api
