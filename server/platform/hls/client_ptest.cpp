// The client against ffmpeg-made HLS streams served by python's http.server.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "server/platform/hls/client.h"
#include "test/fixtures/hls/hls_fixture.h"
#include "test/peers/limits_camera.h"

extern "C" {
#include <libavutil/log.h>
}

namespace nvr::hls {
namespace {

using testfix::HLSRecipe;

struct Got {
  std::mutex mu;
  std::vector<Track> tracks;
  int videoFrames = 0, keyframes = 0, audioUnits = 0;
  bool startCodesSeen = false, dtsMonotonic = true;
  int64_t lastDTS = INT64_MIN;
};

// Registers the first video and AAC tracks and records what arrives.
TracksFunc recordInto(Got& got) {
  return [&got](Client& c, const std::vector<Track>& tracks) -> Status {
    std::lock_guard lock(got.mu);
    got.tracks = tracks;
    bool video = false, audio = false;
    for (const Track& t : tracks) {
      if (!video && (t.codec == Codec::kH264 || t.codec == Codec::kH265)) {
        video = true;
        bool h265 = t.codec == Codec::kH265;
        c.OnVideo(t, [&got, h265](int64_t, int64_t dts, std::vector<Bytes> nalus) {
          std::lock_guard frameLock(got.mu);
          ++got.videoFrames;
          if (dts <= got.lastDTS) got.dtsMonotonic = false;
          got.lastDTS = dts;
          for (const Bytes& n : nalus) {
            if (n.size() >= 3 && n[0] == 0 && n[1] == 0) got.startCodesSeen = true;
            int type = h265 ? (n[0] >> 1) & 0x3F : n[0] & 0x1F;
            if (h265 ? (type >= 16 && type <= 21) : type == 5) ++got.keyframes;
          }
        });
      } else if (!audio && t.codec == Codec::kAAC) {
        audio = true;
        c.OnAAC(t, [&got](int64_t, std::vector<Bytes> aus) {
          std::lock_guard audioLock(got.mu);
          got.audioUnits += int(aus.size());
        });
      }
    }
    return Ok();
  };
}

class ClientPeer : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  std::filesystem::path media() {
    auto p = tmp.Path() / "media";
    std::filesystem::create_directories(p);
    return p;
  }
};

TEST_F(ClientPeer, ReadsTracksAndFramesOfEachSegmentFormat) {
  struct Case {
    std::string_view name;
    HLSRecipe recipe;
    Codec video;
  };
  for (const Case& c :
       {Case{"h264 mpegts", {.video = "libx264", .segments = "mpegts"}, Codec::kH264},
        Case{"h264 fmp4", {.video = "libx264", .segments = "fmp4"}, Codec::kH264},
        Case{"h265 mpegts", {.video = "libx265", .segments = "mpegts"}, Codec::kH265},
        Case{"h265 fmp4", {.video = "libx265", .segments = "fmp4"}, Codec::kH265}}) {
    SCOPED_TRACE(c.name);
    auto dir = tmp.Path() / std::string(c.name).replace(4, 1, "-");
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(testfix::MakeHLS(dir, c.recipe));
    testfix::HTTPDirServer server(dir);
    ASSERT_NE(server.Port(), 0);

    Got got;
    Client client(server.URL("index.m3u8"), recordInto(got));
    ASSERT_TRUE(client.Start());
    Error end = client.Wait();
    client.Stop();
    EXPECT_NE(end.Message().find("End of file"), std::string::npos) << end.Message();
    EXPECT_EQ(client.ProtocolWhitelist(), "http,https,tls,tcp,crypto");

    std::lock_guard lock(got.mu);
    const Track* video = nullptr;
    const Track* audio = nullptr;
    for (const Track& t : got.tracks) {
      if (t.codec == c.video && !video) video = &t;
      if (t.codec == Codec::kAAC && !audio) audio = &t;
    }
    ASSERT_TRUE(video);
    ASSERT_TRUE(audio);
    EXPECT_FALSE(video->sps.empty());
    EXPECT_FALSE(video->pps.empty());
    EXPECT_EQ(video->vps.empty(), c.video == Codec::kH264);
    EXPECT_GT(video->clock_rate, 0u);
    // AAC-LC, 44.1 kHz, mono (ffmpeg's fMP4 header adds an SBR sync extension after it).
    ASSERT_GE(audio->asc.size(), 2u);
    EXPECT_EQ(Bytes(audio->asc.begin(), audio->asc.begin() + 2), (Bytes{0x12, 0x08}));
    EXPECT_EQ(got.videoFrames, 150);
    EXPECT_EQ(got.keyframes, 6);
    EXPECT_FALSE(got.startCodesSeen);
    EXPECT_TRUE(got.dtsMonotonic);
    // 6 s of 44.1 kHz audio in 1024-sample units, give or take encoder priming.
    EXPECT_GT(got.audioUnits, 250);
    EXPECT_LT(got.audioUnits, 265);
  }
}

TEST_F(ClientPeer, RefusesFileSegments) {
  auto dir = media();
  testsupport::WriteFile(dir / "index.m3u8",
                     "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n"
                     "file:///etc/passwd\n#EXT-X-ENDLIST\n");
  testfix::HTTPDirServer server(dir);
  Got got;
  Client client(server.URL("index.m3u8"), recordInto(got));
  ASSERT_TRUE(client.Start());
  Error end = client.Wait();
  std::lock_guard lock(got.mu);
  EXPECT_EQ(got.videoFrames, 0);
  EXPECT_EQ(got.audioUnits, 0);
  EXPECT_FALSE(end.Message().empty());
}

// A playlist past either bound ends the client with an error that says so,
// whether it is the first one or comes at a reload, and is not read to its
// end: the camera's playlists here never end, so a client that kept reading
// would never stop, and the camera sees it leave.
TEST_F(ClientPeer, RefusesPlaylistsPastTheirBounds) {
  auto dir = media();
  ASSERT_TRUE(testfix::MakeHLS(dir, {.seconds = 4}));
  testpeers::LimitsCamera camera("limits_hls.py", {dir.string()}, tmp.Path());
  ASSERT_NE(camera.Port(), 0) << camera.Log();
  const std::string entries =
      "playlist of more than " + std::to_string(kMaxPlaylistEntries) + " entries";
  struct Case {
    std::string_view name, path;
    std::string err;
    bool played;  // the first playlist was good
  };
  for (const Case& c : {
           Case{"endless entries", "/entries/endless.m3u8", entries, false},
           Case{"endless tags", "/tags/endless.m3u8",
                "playlist larger than " + std::to_string(kMaxPlaylistBytes) + " bytes", false},
           Case{"endless entries at a reload", "/reload/endless.m3u8", entries, true},
       }) {
    SCOPED_TRACE(c.name);
    Got got;
    Client client("http://" + camera.Address() + std::string(c.path), recordInto(got));
    ASSERT_TRUE(client.Start());
    // Far beyond what taking in the bound's worth costs, on any machine.
    std::optional<Error> end =
        client.Wait(Context::Background().WithTimeout(std::chrono::seconds(60)));
    client.Stop();
    ASSERT_TRUE(end) << "the client was still reading";
    EXPECT_EQ(end->Message(), c.err);
    EXPECT_TRUE(camera.WaitLogged("aborted " + std::string(c.path) + " ")) << camera.Log();
    std::lock_guard lock(got.mu);
    EXPECT_EQ(got.videoFrames > 0, c.played);
  }
}

// What libavformat says while a client reads goes to that client's handler
// (the node's carries the camera), limited: a burst, then a line now and then
// that tells how many were left out.
TEST_F(ClientPeer, LibavLinesGoToTheClientsHandlerLimited) {
  auto dir = media();
  ASSERT_TRUE(testfix::MakeHLS(dir, {.seconds = 2}));
  testfix::HTTPDirServer server(dir);
  std::vector<std::string> global, own;
  std::mutex mu;
  SetLogHandler([&](int, std::string_view line, uint64_t) {
    std::lock_guard lock(mu);
    global.emplace_back(line);
  });
  av_log_set_level(AV_LOG_DEBUG);  // every packet read is logged at debug level
  Got got;
  Client client(server.URL("index.m3u8"), recordInto(got),
                Options{.log = [&](int, std::string_view line, uint64_t) {
                  std::lock_guard lock(mu);
                  own.emplace_back(line);
                }});
  ASSERT_TRUE(client.Start());
  client.Wait();
  av_log_set_level(AV_LOG_WARNING);
  SetLogHandler(nullptr);
  std::lock_guard lock(mu);
  EXPECT_GT(got.videoFrames, 0);
  EXPECT_TRUE(global.empty()) << global.front();
  EXPECT_GE(own.size(), size_t(kLogPolicy.burst));
  EXPECT_LT(own.size(), 4 * size_t(kLogPolicy.burst));
}

TEST_F(ClientPeer, UnreachablePlaylistFailsAtOpen) {
  Client client("http://127.0.0.1:1/index.m3u8", nullptr);
  ASSERT_TRUE(client.Start());
  EXPECT_EQ(client.Wait().Message().rfind("open playlist: ", 0), 0u);
}

// A fault on the read thread is stopped by its guard and ends the client like
// an error.
TEST_F(ClientPeer, TracksCallbackErrorOrFaultEndsTheClient) {
  auto dir = media();
  ASSERT_TRUE(testfix::MakeHLS(dir, {.seconds = 2}));
  testfix::HTTPDirServer server(dir);
  struct Case {
    std::string_view name;
    TracksFunc onTracks;
    std::string_view end;
  };
  for (const Case& c : {
           Case{
               "error",
               [](Client&, const std::vector<Track>&) -> Status { return Fail("no track for us"); },
               "no track for us"},
           Case{"fault",
                [](Client&, const std::vector<Track>&) -> Status {
                  throw std::logic_error("tracks callback broke");
                },
                "hls client fault"},
       }) {
    SCOPED_TRACE(c.name);
    Client client(server.URL("index.m3u8"), c.onTracks);
    ASSERT_TRUE(client.Start());
    EXPECT_EQ(client.Wait().Message(), c.end);
  }
}

TEST_F(ClientPeer, CloseStopsABlockedReaderAndLogsNoCredentials) {
  auto dir = media();
  ASSERT_TRUE(testfix::MakeHLS(dir, {.seconds = 4}));
  testfix::HTTPDirServer server(dir);

  std::mutex logMu;
  std::string logged;
  SetLogHandler([&](int, std::string_view line, uint64_t) {
    std::lock_guard lock(logMu);
    logged.append(line).append("\n");
  });
  av_log_set_level(AV_LOG_INFO);  // the segment opens are logged at info level

  std::atomic<int> frames{0};
  std::string url = "http://user:secret@127.0.0.1:" + std::to_string(server.Port()) + "/index.m3u8";
  Client client(url, [&](Client& c, const std::vector<Track>& tracks) -> Status {
    c.OnVideo(tracks[0], [&](int64_t, int64_t, std::vector<Bytes>) {
      ++frames;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    return Ok();
  });
  ASSERT_TRUE(client.Start());
  while (frames < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  client.Stop();
  EXPECT_EQ(client.Wait().Message(), "hls client closed");
  EXPECT_LT(frames.load(), 100);

  av_log_set_level(AV_LOG_WARNING);
  SetLogHandler(nullptr);
  EXPECT_NE(logged.find("127.0.0.1"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
}

// TLS peers are verified on every request: the playlist's and the segments' alike.
TEST_F(ClientPeer, HTTPSVerifiesEveryServer) {
  testfix::TestCA ca(tmp.Path());
  std::string good = ca.Issue("good", "IP:127.0.0.1");
  std::string otherName = ca.Issue("other-name", "DNS:camera.invalid");
  std::string selfSigned = ca.Issue("self-signed", "IP:127.0.0.1", false);
  ASSERT_TRUE(ca.Ok());
  auto dir = media();
  ASSERT_TRUE(testfix::MakeHLS(dir, {.audio = false, .seconds = 2}));
  auto run = [&](const std::string& url) {
    auto got = std::make_unique<Got>();
    Client client(url, recordInto(*got), Options{.ca_file = ca.CAFile()});
    EXPECT_TRUE(client.Start());
    Error end = client.Wait();
    return std::pair(std::move(got), end);
  };

  {
    SCOPED_TRACE("trusted");
    testfix::HTTPDirServer server(dir, good + ".pem", good + ".key");
    auto [got, end] = run(server.URL("index.m3u8"));
    EXPECT_EQ(got->videoFrames, 50) << end.Message();
  }
  {
    SCOPED_TRACE("wrong host name");
    testfix::HTTPDirServer server(dir, otherName + ".pem", otherName + ".key");
    auto [got, end] = run(server.URL("index.m3u8"));
    EXPECT_EQ(got->videoFrames, 0);
    EXPECT_EQ(end.Message().rfind("open playlist: ", 0), 0u) << end.Message();
  }
  {
    SCOPED_TRACE("not in the system trust store");
    testfix::HTTPDirServer server(dir, good + ".pem", good + ".key");
    Got got;
    Client client(server.URL("index.m3u8"), recordInto(got));
    ASSERT_TRUE(client.Start());
    EXPECT_EQ(client.Wait().Message().rfind("open playlist: ", 0), 0u);
  }
  {
    // The playlist's server is trusted, its segments' server is not: only a check
    // on every open (not just the first) refuses them.
    SCOPED_TRACE("segments on an untrusted server");
    testfix::HTTPDirServer segments(dir, selfSigned + ".pem", selfSigned + ".key");
    auto lists = tmp.Path() / "lists";
    std::filesystem::create_directories(lists);
    std::istringstream in(testsupport::ReadFile(dir / "index.m3u8"));
    std::string playlist;
    for (std::string line; std::getline(in, line);) {
      playlist += (line.empty() || line[0] == '#' ? line : segments.URL(line)) + "\n";
    }
    testsupport::WriteFile(lists / "index.m3u8", playlist);
    testfix::HTTPDirServer server(lists, good + ".pem", good + ".key");
    auto [got, end] = run(server.URL("index.m3u8"));
    EXPECT_EQ(got->videoFrames, 0);
    EXPECT_EQ(segments.Log().find("GET /"), std::string::npos) << segments.Log();
  }
}

}  // namespace
}  // namespace nvr::hls
