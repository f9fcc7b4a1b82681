// The relay over a real capture manager capturing the fake camera, read by
// ffprobe and ffmpeg over RTSP/TCP with the relay password in the URL.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "server/internal/capture/manager.h"
#include "server/internal/capture/session_test_util.h"
#include "server/internal/streaming/relay.h"
#include "server/pkg/media/relay_auth.h"
#include "test/peers/fake_camera.h"
#include "test/support/eventually.h"
#include "test/support/files.h"
#include "test/support/process.h"
#include "test/support/temp_dir.h"

namespace nvr::streaming {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testsupport::RunCommand;

class fixedSecret final : public ClusterSecret {
 public:
  std::string Current() const override { return "peer-test-secret"; }
};

std::string ffprobe(const std::string& args) {
  return RunCommand("timeout 60 ffprobe -v error " + args + " 2>&1").output;
}

// Connections to 127.0.0.1 that never send a byte, each from a loopback
// address of its own choosing, as strangers' machines would hold them.
class silentConns {
 public:
  ~silentConns() {
    for (int fd : fds_) ::close(fd);
  }
  bool Open(const std::string& from, uint16_t port, int n) {
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      fds_.push_back(fd);
      sockaddr_in src{}, dst{};
      src.sin_family = dst.sin_family = AF_INET;
      dst.sin_port = htons(port);
      dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1 ||
          ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
          ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        return false;
      }
    }
    return true;
  }
  // How many the relay has answered or closed (beyond its bounds, or silent for
  // its first-request timeout).
  size_t Ended() const {
    size_t n = 0;
    for (int fd : fds_) {
      pollfd p{.fd = fd, .events = POLLIN};
      n += ::poll(&p, 1, 0) == 1;
    }
    return n;
  }

 private:
  std::vector<int> fds_;
};

class RelayPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A keyframe every 2 s, so that a reader almost always joins between two.
    main_ = std::make_unique<testpeers::FakeCamera>(
        testpeers::FakeCameraOptions{.mounts = {{"/main", "h264"}}, .gop = 50});
    sub_ = std::make_unique<testpeers::FakeCamera>(
        testpeers::FakeCameraOptions{.mounts = {{"/sub", "h264"}}, .width = 160, .height = 120});
    ASSERT_TRUE(main_->Start());
    ASSERT_TRUE(sub_->Start());
    cap_ = capture::New(Context(), rows_, files_, rows_, log::Logger(), capture::Config{});
    relayCap_ = CaptureForRelay(*cap_);
    relay_ = std::make_unique<RTSPRelay>(rt_, *relayCap_, secret_, log::Logger(), "127.0.0.1:0");
    ASSERT_TRUE(relay_->Start());

    cam_ = models::Camera{.ID = models::UUID::New(), .Name = "relay", .Enabled = true};
    cam_.Streams.emplace();
    cam_.Streams->push_back({.URL = main_->URL("/main"), .Role = "main"});
    cam_.Streams->push_back({.URL = sub_->URL("/sub"), .Role = "sub"});
    ASSERT_TRUE(cap_->Start(Context(), cam_));
    // Readers come once the camera's parameter sets are known.
    for (int i = 0; i < 300 && std::get<2>(cap_->VideoParamsRaw(cam_.ID)).empty(); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(std::get<2>(cap_->VideoParamsRaw(cam_.ID)).empty()) << "capture never started";
  }
  void TearDown() override {
    if (cap_) cap_->StopAll();
    if (relay_) relay_->Close();
  }

  std::string url(std::string_view suffix = "", std::string_view password = "") const {
    std::string pw = password.empty() ? media::RelayPassword(secret_.Current(), cam_.ID.String())
                                      : std::string(password);
    return fmt::format("'rtsp://{}:{}@127.0.0.1:{}/cameras/{}{}'", media::kRelayUser, pw,
                       relay_->Port(), cam_.ID.String(), suffix);
  }

  net::Runtime rt_{2};
  capture::testing::noRows rows_;
  capture::testing::noFiles files_;
  fixedSecret secret_;
  std::unique_ptr<testpeers::FakeCamera> main_, sub_;
  std::unique_ptr<capture::Capturer> cap_;
  std::unique_ptr<RelayCapture> relayCap_;
  std::unique_ptr<RTSPRelay> relay_;
  models::Camera cam_;
  testsupport::TempDir dir_;
};

TEST_F(RelayPeer, PlayersReadTheCapturedCamera) {
  const std::string streams = "-show_entries stream=codec_name,width,height -of csv=p=0 ";
  EXPECT_EQ(ffprobe("-rtsp_transport tcp " + streams + url()), "h264,320,240\n");
  // Without -rtsp_transport ffprobe asks for UDP first and falls back after 461.
  std::string udpFirst = ffprobe(streams + url());
  EXPECT_TRUE(udpFirst.ends_with("\nh264,320,240\n")) << udpFirst;

  std::string file = (dir_.Path() / "copy.mp4").string();
  auto copy = RunCommand("timeout 60 ffmpeg -v error -rtsp_transport tcp -i " + url() +
                         " -t 5 -c copy -y '" + file + "' 2>&1");
  ASSERT_EQ(copy.exitCode, 0) << copy.output;
  EXPECT_EQ(ffprobe(streams + "'" + file + "'"), "h264,320,240\n");
  std::string duration = ffprobe("-show_entries format=duration -of csv=p=0 '" + file + "'");
  EXPECT_GT(std::atof(duration.c_str()), 3.0) << duration;
}

// Strangers holding silent connections, from seven addresses that fill the
// unauthenticated share and 256 from the player's own, more than the relay's
// connection limit: a player with the relay password is served all the same,
// once they are past the first second in which a connection may still be
// sending its first request.
TEST_F(RelayPeer, PlayersReadBesideSilentConnections) {
  silentConns strangers;
  for (int i = 2; i <= 8; ++i) {
    ASSERT_TRUE(strangers.Open("127.0.0." + std::to_string(i), relay_->Port(), 16));
  }
  ASSERT_TRUE(strangers.Open("127.0.0.1", relay_->Port(), 256));
  // The relay has taken them all once it has turned away the player's address's
  // share past its 16; only then does the grace of the last ones it kept run.
  const rtsp::ServerLimits limits;
  const size_t turnedAway = 256 - limits.max_unauthenticated_per_client;
  ASSERT_TRUE(testsupport::Eventually([&] { return strangers.Ended() >= turnedAway; }, 30s))
      << strangers.Ended();
  std::this_thread::sleep_for(limits.grace);
  EXPECT_EQ(
      ffprobe("-rtsp_transport tcp -show_entries stream=codec_name,width,height -of csv=p=0 " +
              url()),
      "h264,320,240\n");
}

// Readers joining at different moments each start at a keyframe: the first
// packet either of them receives is one, the camera's GOP notwithstanding.
TEST_F(RelayPeer, EachReaderStartsAtAKeyframe) {
  const std::string firstPackets =
      "-rtsp_transport tcp -show_entries packet=flags -read_intervals %+#3 -of csv=p=0 " + url();
  std::string a, b;
  std::thread first([&] { a = ffprobe(firstPackets); });
  std::this_thread::sleep_for(700ms);  // lands the second reader elsewhere in the GOP
  b = ffprobe(firstPackets);
  first.join();
  for (const std::string& out : {a, b}) {
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(out.starts_with("K")) << out;
  }
}

// NAL unit types of an Annex B stream, in order.
std::vector<int> h265UnitTypes(const std::string& annexB) {
  std::vector<int> types;
  for (size_t at = annexB.find("\0\0\1"s); at != std::string::npos && at + 3 < annexB.size();
       at = annexB.find("\0\0\1"s, at + 3)) {
    types.push_back((uint8_t(annexB[at + 3]) >> 1) & 0x3F);
  }
  return types;
}

// A reader of an H.265 camera starts with the parameter sets that go before the
// IRAP picture, not with the picture alone.
TEST_F(RelayPeer, H265ReaderStartsWithTheParameterSets) {
  testpeers::FakeCamera h265cam({.mounts = {{"/main", "h265"}}, .gop = 50});
  ASSERT_TRUE(h265cam.Start());
  models::Camera cam{.ID = models::UUID::New(), .Name = "relay h265", .Enabled = true};
  cam.Streams.emplace();
  cam.Streams->push_back({.URL = h265cam.URL("/main"), .Role = "main"});
  ASSERT_TRUE(cap_->Start(Context(), cam));
  for (int i = 0; i < 300 && std::get<2>(cap_->VideoParamsRaw(cam.ID)).empty(); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(std::get<0>(cap_->VideoParamsRaw(cam.ID)), capture::VideoCodec::H265);

  std::string pw = media::RelayPassword(secret_.Current(), cam.ID.String());
  std::string src = fmt::format("'rtsp://{}:{}@127.0.0.1:{}/cameras/{}'", media::kRelayUser, pw,
                                relay_->Port(), cam.ID.String());
  std::string file = (dir_.Path() / "first.h265").string();
  // The first packet as received: the raw muxer writes its units as they came.
  auto copy = RunCommand("timeout 60 ffmpeg -v error -rtsp_transport tcp -i " + src +
                         " -frames:v 1 -c copy -f hevc -y '" + file + "' 2>&1");
  ASSERT_EQ(copy.exitCode, 0) << copy.output;
  std::vector<int> types = h265UnitTypes(testsupport::ReadFile(file));
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + 3), (std::vector<int>{32, 33, 34}));
  EXPECT_TRUE(std::ranges::any_of(types, [](int t) { return t >= 16 && t <= 21; }));
}

TEST_F(RelayPeer, SubPathStartsAndStopsTheSubStreamSession) {
  EXPECT_EQ(cap_->VideoParamsRawSub(cam_.ID), capture::RawVideoParams{});
  EXPECT_EQ(
      ffprobe("-rtsp_transport tcp -show_entries stream=width,height -of csv=p=0 " + url("/sub")),
      "160,120\n");
  // The reader left: its subscription was the sub-stream session's last.
  for (int i = 0; i < 300 && cap_->VideoParamsRawSub(cam_.ID) != capture::RawVideoParams{}; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(cap_->VideoParamsRawSub(cam_.ID), capture::RawVideoParams{});
}

TEST_F(RelayPeer, RefusedReaders) {
  std::string port = std::to_string(relay_->Port());
  // Not captured here, asked for with its own password.
  models::UUID other = models::UUID::New();
  std::string otherURL = "'rtsp://nvr:" + media::RelayPassword(secret_.Current(), other.String()) +
                         "@127.0.0.1:" + port + "/cameras/" + other.String() + "'";
  struct Case {
    std::string name, url, want;
  };
  std::vector<Case> cases = {
      {"no credentials", "rtsp://127.0.0.1:" + port + "/cameras/" + cam_.ID.String(), "401"},
      {"wrong password", url("", "wrong"), "401"},
      {"bad path", "rtsp://nvr:x@127.0.0.1:" + port + "/cameras/not-a-camera", "400"},
      {"camera not capturing", otherURL, "404"},
  };
  for (const Case& c : cases) {
    std::string out = ffprobe("-rtsp_transport tcp " + c.url);
    EXPECT_NE(out.find(c.want), std::string::npos) << c.name << ": " << out;
  }
}

}  // namespace
}  // namespace nvr::streaming
