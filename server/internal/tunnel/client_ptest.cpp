/*
 * Runs the tunnel client against a relay in a Python child process and checks what each end saw.
 * One fixture puts small local test servers behind the client and covers TLS, the handshake
 * headers, refused handshakes and the raw TCP bridge. The other puts the node's API server, a
 * capture manager and an RTSP relay there, and ends by reading video with ffprobe. The relay
 * records events from its own process, so a test waits for an event or a log line before it looks
 * at the results. The local servers must be listening before a client starts, since its config
 * takes their addresses as they are then.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "server/internal/capture/manager.h"
#include "server/internal/capture/session_test_util.h"
#include "server/internal/streaming/relay.h"
#include "server/internal/tunnel/client.h"
#include "server/internal/tunnel/python_relay_testing.h"
#include "server/internal/tunnel/tunnel_testing.h"
#include "server/pkg/media/relay_auth.h"
#include "test/peers/fake_camera.h"
#include "test/support/api_server_testing.h"
#include "test/support/log_capture.h"
#include "test/support/process.h"
#include "test/support/source_dir.h"
#include "test/support/temp_dir.h"

namespace nvr::tunnel {
namespace {

using testing::EchoServer;
using testing::LocalAPI;
using testing::PythonRelay;
using testing::WaitFor;

class TunnelPeerTest : public ::testing::Test {
 protected:
  // The client works on the fixture's runtime and log, so the caller must drop it before the
  // fixture goes; the tests hold it in a local variable and stop it themselves.
  std::unique_ptr<Client> start(const PythonRelay& relay, bool insecure) {
    auto c = std::make_unique<Client>(rt_,
                                      ClientConfig{.RelayURL = relay.URL(),
                                                   .ClusterID = "cluster-1",
                                                   .NodeID = "3f1c2a9e-8d4b-4c7a-9e21-5b6d7f8a9c0d",
                                                   .TunnelSecret = "s3cret",
                                                   .TLSInsecure = insecure,
                                                   .LocalAddr = api_.Addr(),
                                                   .LocalRTSPAddr = echo_.Addr()},
                                      Handler(api_.Chain(), log_), log_);
    c->Start(Context());
    return c;
  }
  // Matches by substring, so a wanted text may be just the fixed beginning of a message whose tail
  // varies.
  bool logged(std::string_view text) const {
    auto lines = logs_->Lines();
    return std::ranges::any_of(
        lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  // Must stay above log_, whose initializer uses it: members are initialized in the order of
  // declaration.
  std::shared_ptr<testsupport::LogCapture> logs_ = std::make_shared<testsupport::LogCapture>();
  log::Logger log_{log::JsonLines(logs_, "tunnel")};
  net::Runtime rt_{2};
  LocalAPI api_;
  EchoServer echo_;
};

// Bytes written to the relay's TCP listener come back through the node's
// bridge and the local echo server unchanged.
std::string echoThroughRelay(uint16_t port, const std::string& data) {
  // Failures are not reported apart: a failed connect or short write returns an empty string, and
  // a broken echo returns what came back until then. The caller's comparison with the data sent
  // catches them all.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size())) {
    // The limit applies to each read, not to the whole exchange. A stalled bridge makes read
    // return -1 after 30 seconds, which ends the loop instead of hanging the test.
    timeval tv{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[65536];
    // TCP keeps no message boundaries, so the echo arrives in pieces of any size; the loop ends at
    // the full length, at end of stream or on an error.
    for (ssize_t n; got.size() < data.size() && (n = ::read(fd, buf, sizeof buf)) > 0;)
      got.append(buf, n);
  }
  ::close(fd);
  return got;
}

TEST_F(TunnelPeerTest, RelayedThroughWssWithoutCertificateChecks) {
  PythonRelay relay({.tls = true});
  // The relay's certificate is self-signed, made by openssl for this run, so the client connects
  // only with the checks off. RefusedRelays has the same relay with them on.
  auto c = start(relay, /*insecure=*/true);
  // The three requests are answered in any order.
  ASSERT_TRUE(WaitFor(
      [&] { return relay.Event("http", 1) && relay.Event("http", 2) && relay.Event("http", 3); }));
  EXPECT_EQ(c->Status(), "connected");
  auto hs = relay.Event("connect")->at("headers");
  EXPECT_EQ(hs["X-Cluster-ID"], "cluster-1");
  EXPECT_EQ(hs["X-Node-ID"], "3f1c2a9e-8d4b-4c7a-9e21-5b6d7f8a9c0d");
  EXPECT_EQ(hs["Authorization"], "Bearer s3cret");
  std::string health = relay.Event("http", 1)->at("payload");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
  // A 404 alone does not tell whether the request got as far as the API, so the API's own hit
  // count is checked below as well.
  for (int id : {2, 3}) {
    std::string refused = relay.Event("http", id)->at("payload");
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 404 Not Found\r\n")) << refused;
  }
  EXPECT_EQ(api_.internalHits, 0);

  std::string data;
  // The period of 253 shares no factor with power-of-two buffer sizes, so lost or swapped blocks
  // show up: 65536 % 253 is 9, which means that a missing 64 KiB block shifts the pattern by 9.
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>(i % 253));
  std::string echoed = echoThroughRelay(relay.TCPPort(), data);
  // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not 300000 bytes of
  // binary.
  EXPECT_TRUE(echoed == data) << echoed.size() << " bytes back of " << data.size();
  c->Stop();
}

TEST_F(TunnelPeerTest, RefusedRelays) {
  struct Case {
    PythonRelay::Options relay;
    std::string wantLogged;
  };
  // The cases share the fixture's log capture, so each text must be unique to its case; the status
  // number keeps 403 and 401 apart.
  const Case cases[] = {
      {{.tls = true}, "certificate verify failed"},
      {{.refuse = 403}, "relay rejected auth (status 403), check NVR_TUNNEL_SECRET: "},
      {{.refuse = 401}, "relay rejected auth (status 401), check NVR_TUNNEL_SECRET: "},
  };
  for (const auto& tc : cases) {
    PythonRelay relay(tc.relay);
    auto c = start(relay, /*insecure=*/false);
    // The log line has to come first: it proves that an attempt was made and refused. Without this
    // wait the two checks below could pass before the client had tried anything.
    EXPECT_TRUE(WaitFor([&] { return logged(tc.wantLogged); })) << tc.wantLogged;
    EXPECT_EQ(c->Status(), "connecting");
    EXPECT_FALSE(relay.Event("connect"));
    c->Stop();
  }
}

// Both the RTSP relay and the test derive the camera's password from this one value, which is why
// ffprobe's credentials are accepted.
class fixedSecret final : public streaming::ClusterSecret {
 public:
  std::string Current() const override { return "peer-test-secret"; }
};

// The node's side as the node wires it: the API's whole chain over a real
// store, listening on loopback for the relayed WebSockets, and the RTSP
// relay over a capture manager capturing the fake camera.
class TunnelNodePeer : public ::testing::Test {
 protected:
  // The order matters: the camera listens before its URL is used, and the capture manager exists
  // before the RTSP relay that reads from it. A failed ASSERT leaves this method early, with the
  // later pointers still null.
  void SetUp() override {
    ASSERT_TRUE(node_.srv->Start());
    ASSERT_FALSE(node_.setupAdmin().empty());
    ASSERT_TRUE(camera_.Start());
    cap_ = capture::New(Context(), rows_, files_, rows_, log::Logger(), capture::Config{});
    relayCap_ = streaming::CaptureForRelay(*cap_);
    // Port 0 lets the system pick a free port; start() asks for the real one, so the relay must
    // have started by then.
    rtsp_ = std::make_unique<streaming::RTSPRelay>(rt_, *relayCap_, secret_, log::Logger(),
                                                   "127.0.0.1:0");
    ASSERT_TRUE(rtsp_->Start());
    cam_ = models::Camera{.ID = models::UUID::New(), .Name = "tunnel", .Enabled = true};
    cam_.Streams.emplace();
    cam_.Streams->push_back({.URL = camera_.URL("/main"), .Role = "main"});
    ASSERT_TRUE(cap_->Start(Context(), cam_));
    // Readers come once the camera's parameter sets are known.
    ASSERT_TRUE(WaitFor([&] { return !std::get<2>(cap_->VideoParamsRaw(cam_.ID)).empty(); }))
        << "capture never started";
  }
  // Runs even when SetUp failed halfway, hence the null checks. The client stops first, so that
  // nothing more is relayed to the parts being shut down after it.
  void TearDown() override {
    if (client_) client_->Stop();
    if (cap_) cap_->StopAll();
    if (rtsp_) rtsp_->Close();
  }
  // Call it only after SetUp: both local ports are known once their servers listen. HTTP requests
  // go to the handler in memory, while LocalAddr is where relayed WebSockets connect.
  void start(const PythonRelay& relay) {
    client_ = std::make_unique<Client>(
        rt_,
        ClientConfig{.RelayURL = relay.URL(),
                     .TunnelSecret = "s3cret",
                     .LocalAddr = "127.0.0.1:" + std::to_string(node_.srv->Port().value_or(0)),
                     .LocalRTSPAddr = "127.0.0.1:" + std::to_string(rtsp_->Port())},
        Handler(node_.srv->Handler(), log::Logger()), log::Logger());
    client_->Start(Context());
  }

  api::testing::TestNode node_;
  net::Runtime rt_{2};
  capture::testing::noRows rows_;
  capture::testing::noFiles files_;
  fixedSecret secret_;
  testpeers::FakeCamera camera_{{.mounts = {{"/main", "h264"}}}};
  // Each of the next three is built on the one before, and members are destroyed in reverse, so
  // the RTSP relay goes before the capture it refers to. Keep this order.
  std::unique_ptr<capture::Capturer> cap_;
  std::unique_ptr<streaming::RelayCapture> relayCap_;
  std::unique_ptr<streaming::RTSPRelay> rtsp_;
  models::Camera cam_;
  std::unique_ptr<Client> client_;
};

// Skips the four bytes of the blank line: in "HTTP/1.1 200 OK\r\n\r\n{}" the separator is at 15
// and the body starts at 19. Without a separator the result is empty, which the JSON parser then
// rejects.
std::string bodyOf(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

TEST_F(TunnelNodePeer, RemoteClientUsesTheAPIAndTheRTSPRelay) {
  PythonRelay relay({.password = std::string(api::testing::kAdminPassword)});
  start(relay);

  // Logged in through the tunnel, the token opens an authenticated route,
  // which sees the request as relayed; without it the route refuses.
  ASSERT_TRUE(WaitFor([&] { return relay.Event("ws_open", 7).has_value(); }));
  // Events 4 to 6 are dereferenced without a wait of their own; this relies on the relay having
  // recorded them before it opens WebSocket 7.
  std::string login = relay.Event("http", 4)->at("payload");
  EXPECT_TRUE(login.starts_with("HTTP/1.1 200 OK\r\n")) << login;
  std::string authed = relay.Event("http", 5)->at("payload");
  ASSERT_TRUE(authed.starts_with("HTTP/1.1 200 OK\r\n")) << authed;
  // The default is true, so a reply that lacks the field fails as well.
  EXPECT_EQ(nlohmann::json::parse(bodyOf(authed)).value("can_disable", true), false) << authed;
  std::string refused = relay.Event("http", 6)->at("payload");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << refused;
  // Seen from the client's own address, the last the relay forwarded.
  bool loggedFromClient = false;
  for (const auto& rec : node_.logs->WithMsg("http")) {
    loggedFromClient |=
        rec.value("path", "") == "/client-api/auth/login" && rec.value("ip", "") == "203.0.113.9";
  }
  EXPECT_TRUE(loggedFromClient);

  // The events WebSocket: a pushed event reaches the relay; the relay's
  // close ends the local connection.
  api::wsHub& hub = *node_.srv->shared().clientWSHub;
  // A broadcast reaches the connections the hub holds at that moment, so wait for the local one to
  // be registered; the relay's ws_open does not prove that.
  ASSERT_TRUE(WaitFor([&] { return hub.count() == 1; }));
  hub.broadcastFiltered("tunnel_check", models::Json{{"n", 1}}, std::nullopt);
  ASSERT_TRUE(WaitFor([&] { return relay.Event("ws_data", 7).has_value(); }));
  auto pushed = *relay.Event("ws_data", 7);
  EXPECT_EQ(pushed["type"], 1);  // text
  EXPECT_EQ(nlohmann::json::parse(pushed["payload"].get<std::string>()).value("type", ""),
            "tunnel_check");
  EXPECT_TRUE(WaitFor([&] { return hub.count() == 0; }));

  // ffprobe through the relay's TCP listener with the RTSP relay's
  // credentials: 50 packets and the stream's shape, nothing else (an error
  // of a corrupted byte stream would show among them).
  std::string url = fmt::format("rtsp://{}:{}@127.0.0.1:{}/cameras/{}", media::kRelayUser,
                                media::RelayPassword(secret_.Current(), cam_.ID.String()),
                                relay.TCPPort(), cam_.ID.String());
  // Errors are merged into the output so that they land among the lines checked below, and timeout
  // ends a probe that gets no packets.
  auto probe = testsupport::RunCommand(
      "timeout 60 ffprobe -v error -rtsp_transport tcp -read_intervals %+#50 "
      "-show_entries packet=flags:stream=codec_name,width,height -of csv=p=0 '" +
      url + "' 2>&1");
  ASSERT_EQ(probe.exitCode, 0) << probe.output;
  std::istringstream lines(probe.output);
  int packets = 0;
  std::vector<std::string> other;
  for (std::string l; std::getline(lines, l);) {
    // With section names off, a packet's line is just its flags, starting with K for a keyframe
    // and _ otherwise. The stream's line starts with the codec name, so it goes to the other list.
    if (l.starts_with("K") || l.starts_with("_")) {
      ++packets;
    } else {
      other.push_back(l);
    }
  }
  EXPECT_EQ(packets, 50) << probe.output;
  EXPECT_EQ(other, std::vector<std::string>{"h264,320,240"}) << probe.output;
}

}  // namespace
}  // namespace nvr::tunnel
