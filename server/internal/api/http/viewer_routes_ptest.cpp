// The viewer's routes with independent clients: the fake camera captured by
// the real capture manager and served by the real streamer behind the API's
// chain; headless Chromium watches over WebRTC with a bearer token, a
// python3-websockets client reads the MSE socket, curl reads the event
// routes and the ICE servers.

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "server/internal/capture/manager.h"
#include "server/internal/streaming/live_peer_testing.h"
#include "server/internal/streaming/streamer.h"
#include "server/internal/streaming/streamer_testing.h"
#include "server/platform/http/testing.h"
#include "server/platform/webrtc/criticals_testing.h"
#include "test/peers/fake_camera.h"
#include "test/support/api_server_testing.h"
#include "test/support/files.h"
#include "test/support/process.h"

namespace nvr::api {
namespace {

using namespace std::chrono_literals;
using models::Json;
using models::UUID;
using streaming::testing::WaitFor;

// The node's streamer as the routes see it.
class routedStreamer final : public Streamer {
 public:
  explicit routedStreamer(streaming::Streamer& s) : s_(s) {}
  // Offer and Answer are separate types in the two namespaces, so their fields are copied over one
  // by one. A failure goes through mapped, which leaves the caller with error values of its own
  // namespace.
  Result<Answer> StartSession(const Context& ctx, const UUID& cameraID, const Offer& offer,
                              const std::string& userID, const std::string& host) override {
    auto a = s_.StartSession(ctx, cameraID, {offer.SDP, offer.StreamRole}, userID, host);
    if (!a) return Fail(mapped(a.error()));
    return Answer{a->Type, a->SDP, a->SessionID};
  }
  Status StopSession(const std::string& sessionID, const std::string& userID) override {
    if (Status st = s_.StopSession(sessionID, userID); !st) return Fail(mapped(st.error()));
    return Ok();
  }
  Status StartMSESession(const Context& ctx, const UUID& cameraID, ws::Conn& conn,
                         const std::string& userID) override {
    if (Status st = s_.StartMSESession(ctx, cameraID, conn, userID); !st) {
      return Fail(mapped(st.error()));
    }
    return Ok();
  }
  std::vector<ICEServerConfig> ICEServers() override {
    std::vector<ICEServerConfig> out;
    for (auto& s : s_.ICEServers()) out.push_back({s.URLs, s.Username, s.Credential});
    return out;
  }

 private:
  // Swaps the streaming error value for the API's value of the same meaning and keeps the message,
  // so that Is works against the API's values and the reply can still show the streamer's text.
  // Any other error passes through unchanged.
  static Error mapped(const Error& e) {
    if (e.Is(streaming::ErrNotCapturing)) return Error::Wrapping(e.Message(), ErrNotCapturing);
    if (e.Is(streaming::ErrSessionNotFound)) {
      return Error::Wrapping(e.Message(), ErrSessionNotFound);
    }
    return e;
  }
  // Not owned: the fixture declares streamer_ before routed_, so it outlives this reference.
  streaming::Streamer& s_;
};

// What curl gives back for one request. A status of 0 means that its output held no status line.
struct Reply {
  int status = 0;
  std::string body;
};

// Runs two servers: node_ is the API itself, and srv_ serves the browser's page and passes other
// paths to the API's handler. The members depend on one another in declaration order, from the
// camera and stores through capture and streamer to the node, so moving one can leave a reference
// to something not yet built.
class ViewerPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(camera_.Start());
    ASSERT_TRUE(streamer_->Start());
    ASSERT_TRUE(node_.srv->Start());
    admin_ = node_.setupAdmin();
    live_ = addCamera("live", camera_.URL("/cam"));
    // Only live_ is handed to cap_ below, so nothing in the fixture starts a capture from this
    // address or the next one; the cameras exist to be in the viewer's group and outside it.
    elsewhere_ = addCamera("elsewhere", "rtsp://127.0.0.1:9/none");
    hidden_ = addCamera("hidden", "rtsp://127.0.0.1:9/none");
    UUID seen = group("seen", {live_.ID, elsewhere_.ID});
    group("other", {hidden_.ID});
    viewer_ = node_.userWith(admin_, "viewer", {"live_view"}, {seen.String()});
    // No groups are given, which means no restriction: this user sees the hidden camera as well,
    // while viewer_ is held to the group "seen".
    other_ = node_.userWith(admin_, "other", {"live_view"});
    ASSERT_TRUE(cap_->Start(root_, live_));
    // Live viewers need the stream's parameters: wait for the MSE codecs.
    ASSERT_TRUE(WaitFor([&] { return !cap_->MSECodecs(live_.ID).empty(); }, 60s));
  }
  // The streamer holds a reference to the capturer, so its sessions are closed before the captures
  // under them stop.
  void TearDown() override {
    streamer_->Close();
    cap_->StopAll();
  }

  models::Camera addCamera(std::string name, std::string url) {
    models::Camera c{.ID = UUID::New(), .Name = std::move(name), .Enabled = true};
    // Streams starts without a value; emplace gives it an empty list, which the next line needs
    // before it can append.
    c.Streams.emplace();
    c.Streams->push_back({.URL = std::move(url), .Role = "main"});
    EXPECT_TRUE(node_.db->CreateCamera(ctx_, c));
    return c;
  }
  // The group row is written before its members, which refer to it by id. The id is returned for
  // use in a user's list of groups.
  UUID group(std::string name, std::vector<UUID> members) {
    models::CameraGroup g{.ID = UUID::New(), .Name = std::move(name)};
    EXPECT_TRUE(node_.db->CreateCameraGroup(ctx_, g));
    EXPECT_TRUE(node_.db->SetCameraGroupMembers(ctx_, g.ID, members));
    return g.ID;
  }

  // The node listens on port 0, so the system picks the port and it is known only once the server
  // has started. It is therefore read at each call; without one the URL gets port 0 and the
  // request fails.
  std::string apiURL(std::string_view scheme = "http") const {
    return fmt::format("{}://127.0.0.1:{}", scheme, node_.srv->Port().value_or(0));
  }
  // Has curl write a newline and the status after the body, then splits at the last newline, so
  // newlines of the body survive: "camera not found\n" arrives as "camera not found\n\n404" and
  // yields that same body and 404. An HTTP error status still exits with 0; only a failed transfer
  // trips the exit code check. The quotes around the URL keep the shell from acting on ? and & in
  // a query.
  Reply curl(std::string_view method, const std::string& path, const std::string& token) {
    auto r = testsupport::RunCommand(
        fmt::format("curl -sS -X {} -H 'Authorization: Bearer {}' -w '\\n%{{http_code}}' '{}{}'",
                    method, token, apiURL(), path));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    auto nl = r.output.rfind('\n');
    if (nl == std::string::npos) return {};
    return {std::atoi(r.output.c_str() + nl + 1), r.output.substr(0, nl)};
  }
  // A failed query also returns 0, but the expectation has already failed the test by then, so a
  // check for zero rows cannot pass by accident.
  size_t auditRows(std::string action) {
    auto rows = node_.db->ListAuditEntries(ctx_, {.Action = std::move(action)});
    EXPECT_TRUE(rows) << rows.error();
    return rows ? rows->size() : 0;
  }

  // The page's origin: the page itself, the page's reports, and everything
  // else through the API's chain, so that its fetches are same-origin.
  void front(http::ResponseWriter& w, http::Request& r) {
    const std::string path(r.Path());
    if (path == "/webrtc.html") {
      w.Header().Set("Content-Type", "text/html");
      (void)http::WriteString(w, streaming::testing::kWebRTCPage);
    } else if (path == "/result" || path == "/progress") {
      // Requests are handled on the server's threads while the test polls through result() and
      // frames(), hence the lock.
      std::lock_guard lock(mu_);
      if (path == "/result") {
        // The added space makes this non-empty even when the page sends no ok, so a failed page
        // ends the wait at once. Success reads "1 " and then the raw query, which a failed
        // assertion prints.
        result_ = r.Query("ok") + " " + std::string(r.RawQuery());
        // Set under the same lock as result_, so a test that has seen a result also finds the
        // session id.
        session_ = r.Query("session");
      } else {
        frames_ = std::atoi(r.Query("frames").c_str());
      }
      (void)http::WriteString(w, "ok");
    } else {
      // Calls the API's handler directly with the browser's own request and writer, so the page
      // may use plain paths such as /client-api/... and needs no cross-origin permission.
      node_.srv->Handler()(w, r);
    }
  }
  std::string result() {
    std::lock_guard lock(mu_);
    return result_;
  }
  int frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

  testsupport::TempDir tmp_;
  // The codecs of this mount are the ones that ffprobe must find in the MSE recording.
  testpeers::FakeCamera camera_{{.mounts = {{"/cam", "h264+aac"}}}};
  Context root_ = Context().WithCancel();
  Context ctx_;
  // One object serves as all three stores of the capturer, which keeps references to it; it must
  // stand before cap_.
  streaming::testing::discardSegments stores_;
  std::unique_ptr<capture::Capturer> cap_ =
      capture::New(root_, stores_, stores_, stores_, log::Logger(), {});
  std::unique_ptr<streaming::Streamer> streamer_ =
      streaming::New(root_, *cap_, log::Logger(), {}, {.local_addresses = {"127.0.0.1"}});
  routedStreamer routed_{*streamer_};
  testing::TestNode node_{testing::kClusterSecret, "127.0.0.1:0", &routed_};
  std::string admin_, viewer_, other_;
  models::Camera live_, elsewhere_, hidden_;
  // Guards result_, session_ and frames_, which the page's reports write.
  std::mutex mu_;
  std::string result_, session_;
  int frames_ = 0;
  // Declared last, so it is destroyed first and no request reaches front once the members it uses
  // are going away.
  http::testing::TestServer srv_{
      [this](http::ResponseWriter& w, http::Request& r) { front(w, r); }};
};

// The page posts its offer, reports the session id through /result and then counts frames through
// /progress. The test ends that session first as the wrong user and then as the right one, and
// checks the audit rows and the streamer's count around each step.
TEST_F(ViewerPeer, ChromiumWatchesThroughTheRoutesAndOnlyItsViewerEndsTheSession) {
  testsupport::Process browser(
      streaming::testing::ChromiumArgs(tmp_.Path() / "profile",
                                       srv_.URL() + "/webrtc.html?offer=/client-api/cameras/" +
                                           live_.ID.String() + "/stream&token=" + viewer_),
      tmp_.Path() / "chromium.log");
  ASSERT_TRUE(browser.Started());
  ASSERT_TRUE(WaitFor([&] { return !result().empty(); }, 90s))
      << testsupport::ReadFile(tmp_.Path() / "chromium.log");
  ASSERT_TRUE(result().starts_with("1 ")) << result();
  EXPECT_EQ(auditRows("live_view_started"), 1u);
  const std::string stop = "/client-api/stream/" + session_;

  // Another viewer cannot end it: told as for an unknown id, and the video
  // keeps coming.
  Reply foreign = curl("DELETE", stop, other_);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, "session not found: " + session_ + "\n");
  ASSERT_TRUE(WaitFor([&] { return frames() > 0; }, 30s));
  // Counted after the refused DELETE: 25 frames on top of this number must come from a stream that
  // is still running, not from ones reported earlier.
  const int before = frames();
  EXPECT_TRUE(WaitFor([&] { return frames() >= before + 25; }, 30s)) << before << " " << frames();
  EXPECT_EQ(auditRows("live_view_stopped"), 0u);

  Reply own = curl("DELETE", stop, viewer_);
  EXPECT_EQ(own.status, 204);
  EXPECT_EQ(own.body, "");
  EXPECT_EQ(auditRows("live_view_stopped"), 1u);
  EXPECT_EQ(streamer_->Metrics().ActiveSessions, 0);
  // The first DELETE removed the session, so even its owner now gets the answer for an unknown id.
  EXPECT_EQ(curl("DELETE", stop, viewer_).status, 404);
}

// Prints each message's kind (t or b), the close code and reason; binary
// messages go to the file.
constexpr std::string_view kCloseClient = R"(
import asyncio, sys, websockets
async def main(url, out):
    kinds = ''
    async with websockets.connect(url) as ws:
        with open(out, 'wb') as f:
            try:
                while len(kinds) < 40:
                    m = await asyncio.wait_for(ws.recv(), 20)
                    kinds += 't' if isinstance(m, str) else 'b'
                    if not isinstance(m, str):
                        f.write(m)
            except websockets.ConnectionClosed as e:
                print(kinds, e.rcvd.code if e.rcvd else None, e.rcvd.reason if e.rcvd else '')
                return
    print(kinds, 'open')
asyncio.run(main(sys.argv[1], sys.argv[2]))
)";

// Takes the MSE route through its three outcomes: a stream that plays, a socket that opens and is
// closed with a reason, and a refusal while the request is still plain HTTP.
TEST_F(ViewerPeer, WebsocketsClientOnTheMSERoute) {
  auto out = tmp_.Path() / "live.mp4";
  auto script = tmp_.Path() / "client.py";
  testsupport::WriteFile(script, streaming::testing::kMSEClient);
  const std::string mse = apiURL("ws") + "/client-api/cameras/";
  auto r = testsupport::RunCommand("/usr/bin/python3 '" + script.string() + "' '" + mse +
                                   live_.ID.String() + "/mse?token=" + viewer_ + "' '" +
                                   out.string() + "'");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(r.output.find("avc1.") != std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\ntbbbb"), std::string::npos) << r.output;
  auto probe = testsupport::RunCommand(
      "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + out.string() + "' 2>&1");
  // The output must match exactly, and stderr is merged into it, so a complaint from ffprobe about
  // the recorded file fails this too.
  EXPECT_EQ(probe.output, "h264\naac\n");

  // A camera of the viewer's that this node does not capture: the socket
  // opens, then closes with the reason.
  testsupport::WriteFile(script, kCloseClient);
  auto closed = testsupport::RunCommand("/usr/bin/python3 '" + script.string() + "' '" + mse +
                                        elsewhere_.ID.String() + "/mse?token=" + viewer_ + "' '" +
                                        out.string() + "' 2>&1");
  // The leading space is the empty list of kinds: no message came before the close, so print
  // writes an empty string, a separator, the code and the reason.
  EXPECT_EQ(closed.output, " 1000 camera not capturing\n");
  // A hidden camera is refused before the upgrade.
  auto hidden = testsupport::RunCommand("/usr/bin/python3 '" + script.string() + "' '" + mse +
                                        hidden_.ID.String() + "/mse?token=" + viewer_ + "' '" +
                                        out.string() + "' 2>&1");
  // The client does not catch a failed handshake, so Python prints the exception, with the HTTP
  // status in it, to stderr; that is why stderr is merged into the output.
  EXPECT_NE(hidden.output.find("404"), std::string::npos) << hidden.output;
}

TEST_F(ViewerPeer, CurlReadsEventsAndICEServers) {
  // One event on a camera the viewer may see and one on a camera it may not, so that a missing
  // filter shows up in the viewer's list.
  for (const models::Camera* cam : {&live_, &hidden_}) {
    models::CameraEvent e{
        .CameraID = cam->ID,
        .EventType = "offline",
        .NodeID = node_.srv->shared().nodeID,
        .CreatedAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
    ASSERT_TRUE(node_.db->InsertCameraEvent(ctx_, e));
  }
  auto cameraIDs = [](const Reply& r) {
    std::vector<std::string> ids;
    for (const Json& e : Json::parse(r.body)) ids.push_back(e.at("camera_id"));
    return ids;
  };
  const std::string latest = "/client-api/camera-events/latest";
  // Capture's own events come too; only the camera ids matter here.
  auto seenBy = [&](const std::string& token) {
    Reply r = curl("GET", latest, token);
    EXPECT_EQ(r.status, 200) << r.body;
    // A set drops repeated ids, since capture may have added further events for live_.
    std::set<std::string> ids;
    for (const std::string& id : cameraIDs(r)) ids.insert(id);
    return ids;
  };
  EXPECT_EQ(seenBy(other_), (std::set<std::string>{live_.ID.String(), hidden_.ID.String()}));
  EXPECT_EQ(seenBy(viewer_), (std::set<std::string>{live_.ID.String()}));

  Reply own =
      curl("GET", "/client-api/cameras/" + live_.ID.String() + "/events?type=offline", viewer_);
  EXPECT_EQ(own.status, 200);
  // Compared as a list, not a set: the type filter must leave exactly the one offline event
  // inserted above.
  EXPECT_EQ(cameraIDs(own), std::vector<std::string>{live_.ID.String()});
  Reply refused = curl("GET", "/client-api/cameras/" + hidden_.ID.String() + "/events", viewer_);
  // Answered as not found rather than forbidden, so the reply does not confirm that the camera
  // exists.
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, "camera not found\n");
  Reply ice = curl("GET", "/client-api/ice-servers", viewer_);
  EXPECT_EQ(ice.status, 200);
  // The streamer was built with an empty configuration; no servers must read as an empty array,
  // not as null.
  EXPECT_EQ(ice.body, "[]\n");
}

}  // namespace
}  // namespace nvr::api
