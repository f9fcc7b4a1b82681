// Archive playback and export against real peers on loopback: python3-
// websockets as the player, curl as the downloader, ffprobe reading what
// they saved.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "server/internal/api/recordings/archive_testing.h"
#include "server/internal/api/recordings/recordings_testing.h"
#include "test/fixtures/hls/hls_fixture.h"
#include "test/support/files.h"
#include "test/support/loopback.h"
#include "test/support/process.h"
#include "test/support/source_dir.h"
#include "test/support/temp_dir.h"

namespace nvr::api {
namespace {

using models::UUID;
using testing::formCluster;
using testing::makeSegmentFile;
using testing::RecordingNode;
using testing::segmentShape;
using testing::ts;

std::string asText(const fmp4::Bytes& b) { return {b.begin(), b.end()}; }

struct probed {
  std::map<std::string, std::vector<int64_t>> dts;  // by codec name
  int exitCode = -1;
};

// The packets' decode times per stream, as ffprobe reads the file.
probed probe(const std::filesystem::path& file) {
  probed out;
  auto streams = testsupport::RunCommand(fmt::format(
      "ffprobe -v error -show_entries stream=index,codec_name -of csv=p=0 '{}'", file.string()));
  std::map<int, std::string> names;
  std::istringstream sl(streams.output);
  for (std::string line; std::getline(sl, line);) {
    auto comma = line.find(',');
    if (comma != std::string::npos)
      names[std::stoi(line.substr(0, comma))] = line.substr(comma + 1);
  }
  auto packets = testsupport::RunCommand(fmt::format(
      "ffprobe -v error -show_entries packet=stream_index,dts -of csv=p=0 '{}'", file.string()));
  out.exitCode = packets.exitCode;
  std::istringstream pl(packets.output);
  for (std::string line; std::getline(pl, line);) {
    auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    out.dts[names[std::stoi(line.substr(0, comma))]].push_back(std::stoll(line.substr(comma + 1)));
  }
  return out;
}

void expectRising(const probed& p, const std::vector<std::string>& codecs) {
  ASSERT_EQ(p.exitCode, 0);
  for (const std::string& c : codecs) {
    SCOPED_TRACE(c);
    auto it = p.dts.find(c);
    ASSERT_NE(it, p.dts.end());
    ASSERT_FALSE(it->second.empty());
    EXPECT_TRUE(std::ranges::adjacent_find(it->second, std::greater_equal<>()) == it->second.end());
  }
}

class Archive : public ::testing::Test {
 protected:
  void SetUp() override {
    admin = a.setupAdmin();
    a.addCamera(cam);
    b.addCamera(cam);
  }
  static void segment(RecordingNode& n, const UUID& camera, int64_t id, int64_t start, int64_t end,
                      segmentShape shape = {}) {
    shape.seconds = int(end - start);
    n.addSegment(id, camera, start, end, asText(makeSegmentFile(shape)));
  }

  // curl of an export through `a`: the status code; headers and body saved
  // under `name` in the output folder.
  std::string exportTo(std::string name, std::string query, std::string_view flags = "") {
    return testsupport::RunCommand(
               fmt::format("curl -s {} -H 'Authorization: Bearer {}' -D '{}.head' -o '{}' "
                           "-w '%{{http_code}}' '{}/client-api/export/stream?camera_id={}&{}'",
                           flags, admin, (out.Path() / name).string(), (out.Path() / name).string(),
                           a.url(), cam.String(), query))
        .output;
  }

  RecordingNode a, b;
  UUID cam = UUID::New();
  std::string admin;
  testsupport::TempDir out;
};

TEST_F(Archive, PlaybackOverWebSocketPlaysAndSeeks) {
  UUID hevc = UUID::New();
  a.addCamera(hevc);
  for (auto [camera, h265] : {std::pair{cam, false}, std::pair{hevc, true}}) {
    segment(a, camera, h265 ? 11 : 1, 0, 10, {.h265 = h265});
    segment(a, camera, h265 ? 12 : 2, 15, 25, {.h265 = h265});  // after a 5 s hole
  }
  for (auto [camera, codecs] : {std::pair{cam, std::vector<std::string>{"h264", "aac"}},
                                std::pair{hevc, std::vector<std::string>{"hevc", "aac"}}}) {
    SCOPED_TRACE(codecs[0]);
    auto run = testsupport::RunCommand(fmt::format(
        "timeout 240 /usr/bin/python3 {} '{}' {} {} {} {} 2>&1",
        testsupport::SourcePath("server/internal/api/testdata/archive_playback.py").string(),
        fmt::format("ws://127.0.0.1:{}/client-api/cameras/{}/playback-mse",
                    a.srv->Port().value_or(0), camera.String()),
        admin, ts(0), ts(17), out.Path().string()));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::string codecsLine =
        camera == cam ? R"({"codecs":"avc1.64000c,mp4a.40.2")" : R"({"codecs":"hev1.)";
    EXPECT_NE(run.output.find("start " + codecsLine), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(R"(start {"event":"gap","duration":5.0})"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find(R"(start {"event":"ended"})"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(R"(seek {"codecs":)"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(R"(,"seeked":true})"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(R"(seek {"event":"ended"})"), std::string::npos) << run.output;

    probed start = probe(out.Path() / "start.mp4");
    expectRising(start, codecs);
    // Both segments and the hole: the second one's first frame at 15 s.
    EXPECT_EQ(start.dts[codecs[0]].size(), 500u);
    EXPECT_EQ(start.dts[codecs[0]][250], 15 * 90000);
    probed seek = probe(out.Path() / "seek.mp4");
    expectRising(seek, codecs);
    EXPECT_EQ(seek.dts[codecs[0]].size(), 250u);  // the second segment, whole, from 0
    EXPECT_EQ(seek.dts[codecs[0]].front(), 0);
  }
}

TEST_F(Archive, ExportWindowsJoinAsOneFile) {
  // Every 10 s from 5 s before the origin.
  for (int i = 0; i < 13; ++i) segment(a, cam, i + 1, i * 10 - 5, i * 10 + 5);
  ASSERT_EQ(exportTo("one.mp4", fmt::format("from={}&to={}", ts(0), ts(60)), "--raw"), "200");
  // The counts arrive as trailers after the last chunk.
  std::string raw = testsupport::ReadFile(out.Path() / "one.mp4");
  EXPECT_NE(raw.find("\r\nX-Export-Segments-Streamed: 7\r\n"), std::string::npos);
  EXPECT_NE(raw.find("\r\nX-Export-Segments-Skipped: 0\r\n"), std::string::npos);
  std::string head = testsupport::ReadFile(out.Path() / "one.mp4.head");
  EXPECT_NE(head.find("Trailer: X-Export-Segments-Streamed, X-Export-Segments-Skipped"),
            std::string::npos)
      << head;

  ASSERT_EQ(exportTo("one.mp4", fmt::format("from={}&to={}", ts(0), ts(60))), "200");
  ASSERT_EQ(
      exportTo("two.mp4", fmt::format("from={}&to={}&origin={}&init=0", ts(60), ts(120), ts(0))),
      "200");
  std::ofstream(out.Path() / "joined.mp4", std::ios::binary)
      << testsupport::ReadFile(out.Path() / "one.mp4")
      << testsupport::ReadFile(out.Path() / "two.mp4");
  probed joined = probe(out.Path() / "joined.mp4");
  expectRising(joined, {"h264", "aac"});
  // 5 s of the first segment, then twelve whole ones, each once.
  EXPECT_EQ(joined.dts["h264"].size(), 125u + 12 * 250);
  EXPECT_EQ(joined.dts["h264"].front(), 0);
  EXPECT_EQ(joined.dts["h264"].back(), (125 * 90000) - 3600);
}

// The frames ffmpeg decodes from a file's first video stream.
int64_t decodedFrames(const std::filesystem::path& file) {
  auto run = testsupport::RunCommand(
      fmt::format("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                  "stream=nb_read_frames -of csv=p=0 '{}'",
                  file.string()));
  EXPECT_EQ(run.exitCode, 0) << run.output;
  return std::atoll(run.output.c_str());
}

TEST_F(Archive, ExportHoldsEveryFrameAcrossRowsEndingBeforeTheirMedia) {
  using std::chrono::milliseconds;
  constexpr milliseconds kFrame{40};
  // Twelve files of 10 s back to back, as one connection records them: a row
  // that ends a frame before its media (the first ones, those after a
  // backlog) has the next start there. The first began 5.5 s before the
  // window, between keyframes.
  const bool frameShort[] = {true, true,  true, false, false, true,
                             true, false, true, false, false, true};
  const std::string file = asText(makeSegmentFile({.seconds = 10}));
  Time start = testing::at(0) - milliseconds(5500), end;
  for (int i = 0; i < 12; ++i, start = end) {
    end = start + std::chrono::seconds(10) - (frameShort[i] ? kFrame : milliseconds(0));
    a.addSegment(i + 1, cam, start, end, file);
  }
  ASSERT_EQ(exportTo("all.mp4", fmt::format("from={}&to={}", ts(0), FormatRFC3339(end))), "200");

  // The first file from its keyframe half a second before the window, then
  // the eleven others whole.
  constexpr int64_t kFrames = 125 + 11 * 250;
  probed all = probe(out.Path() / "all.mp4");
  expectRising(all, {"h264", "aac"});
  EXPECT_EQ(all.dts["h264"].size(), size_t(kFrames));
  EXPECT_EQ(decodedFrames(out.Path() / "all.mp4"), kFrames);
}

TEST_F(Archive, ExportGathersTheSegmentsOfTwoNodes) {
  formCluster({&a, &b});
  segment(a, cam, 1, 0, 10);
  segment(b, cam, 2, 10, 20);
  ASSERT_EQ(exportTo("both.mp4", fmt::format("from={}&to={}", ts(0), ts(20))), "200");
  std::string head = testsupport::ReadFile(out.Path() / "both.mp4.head");
  EXPECT_NE(head.find("X-Segment-Count: 2"), std::string::npos) << head;
  probed both = probe(out.Path() / "both.mp4");
  expectRising(both, {"h264", "aac"});
  EXPECT_EQ(both.dts["h264"].size(), 500u);
  EXPECT_EQ(both.dts["h264"][250], 10 * 90000);
}

TEST_F(Archive, ConcurrentExportIsRefused) {
  // A member that takes the request and never answers holds the first
  // export in its listing for the peer deadline.
  testsupport::LoopbackListener silent;
  formCluster(
      {&a}, {{.ID = UUID::New(), .APIAddress = fmt::format("http://127.0.0.1:{}", silent.Port())}});
  segment(a, cam, 1, 0, 10);
  std::string first;
  std::thread slow(
      [&] { first = exportTo("first.mp4", fmt::format("from={}&to={}", ts(0), ts(10))); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (a.logs->WithMsg("export: start").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string second = exportTo("second", fmt::format("from={}&to={}", ts(0), ts(10)));
  slow.join();
  EXPECT_EQ(second, "429");
  EXPECT_NE(testsupport::ReadFile(out.Path() / "second.head").find("Retry-After: 5"),
            std::string::npos);
  EXPECT_EQ(testsupport::ReadFile(out.Path() / "second"), "another export is in progress\n");
  ASSERT_EQ(first, "200");
  EXPECT_NE(testsupport::ReadFile(out.Path() / "first.mp4.head").find("X-Export-Partial: true"),
            std::string::npos);
  // The slot is free again.
  silent.Close();
  EXPECT_EQ(exportTo("third.mp4", fmt::format("from={}&to={}", ts(0), ts(10))), "200");
}

TEST_F(Archive, ExportAbortedByTheClientGivesTheSlotBack) {
  // An hour of segments: more than the socket buffers hold.
  const std::string file = asText(makeSegmentFile({.seconds = 10}));
  for (int i = 0; i < 360; ++i) a.addSegment(i + 1, cam, i * 10, i * 10 + 10, file);
  // A client that reads the head and a little body, then resets the connection.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(a.srv->Port().value_or(0))};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string req = fmt::format(
      "GET /client-api/export/stream?camera_id={}&from={}&to={} HTTP/1.1\r\nHost: x\r\n"
      "Authorization: Bearer {}\r\n\r\n",
      cam.String(), ts(0), ts(3600), admin);
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), ssize_t(req.size()));
  char buf[65536];
  ASSERT_GT(::recv(fd, buf, sizeof buf, MSG_WAITALL), 0);
  linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);

  // The node learns of the reset from whichever comes first: a failed write
  // (the response is aborted) or its watch of the connection (the request
  // ends and the stream stops at the next segment).
  auto endings = [&] {
    return a.logs->WithMsg("export: client write failed, aborting").size() +
           a.logs->WithMsg("export: client cancelled mid-stream").size();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (endings() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(endings(), 1u);
  EXPECT_TRUE(a.logs->WithMsg("export: done").empty());
  EXPECT_EQ(exportTo("after.mp4", fmt::format("from={}&to={}", ts(0), ts(10))), "200");
}

// An MSE player of the archive: appends what the socket brings, in order, and
// reports the codecs' support, the gap events, the buffered end and errors
// once the stream has ended and every append is done.
constexpr std::string_view kPlayerPage = R"(<!doctype html>
<html><body><script>
const q = new URLSearchParams(location.search);
const report = (s) => fetch('/result?' + s);
const v = document.createElement('video');
v.muted = true;
document.body.appendChild(v);
const ms = new MediaSource();
v.src = URL.createObjectURL(ms);
v.addEventListener('error', () => report('ok=0&why=media' + (v.error && v.error.code)));
let sb = null, queue = [], gaps = 0, ended = false, supported = 0;
const pump = () => {
  if (!sb || sb.updating) return;
  if (queue.length) { sb.appendBuffer(queue.shift()); return; }
  if (ended) {
    const b = sb.buffered;
    report('ok=1&supported=' + supported + '&gaps=' + gaps + '&ranges=' + b.length +
           '&end0=' + (b.length ? b.end(0).toFixed(2) : -1));
  }
};
ms.addEventListener('sourceopen', () => {
  const ws = new WebSocket(q.get('ws'));
  ws.binaryType = 'arraybuffer';
  ws.onopen = () => ws.send(JSON.stringify({action: 'start', from: q.get('from')}));
  ws.onmessage = (m) => {
    if (typeof m.data !== 'string') { queue.push(m.data); pump(); return; }
    const e = JSON.parse(m.data);
    if (e.codecs && !sb) {
      const type = 'video/mp4; codecs="' + e.codecs + '"';
      supported = MediaSource.isTypeSupported(type) ? 1 : 0;
      sb = ms.addSourceBuffer(type);
      sb.addEventListener('updateend', pump);
      sb.addEventListener('error', () => report('ok=0&why=sourcebuffer'));
    }
    if (e.event === 'gap') gaps++;
    if (e.event === 'error') report('ok=0&why=' + encodeURIComponent(e.error));
    if (e.event === 'ended') { ended = true; pump(); }
  };
});
</script></body></html>
)";

TEST_F(Archive, ChromiumPlaysTheArchiveAcrossAGap) {
  segment(a, cam, 1, 0, 10);
  segment(a, cam, 2, 10, 20);
  segment(a, cam, 3, 20, 25);
  segment(a, cam, 4, 30, 35);  // after a 5 s hole
  auto site = out.Path() / "site";
  std::filesystem::create_directories(site);
  testsupport::WriteFile(site / "index.html", kPlayerPage);
  testfix::HTTPDirServer pages(site);
  ASSERT_NE(pages.Port(), 0);
  const std::string ws =
      fmt::format("ws://127.0.0.1:{}/client-api/cameras/{}/playback-mse?token={}",
                  a.srv->Port().value_or(0), cam.String(), admin);
  auto escape = [](std::string s) {
    std::string o;
    for (char c : s)
      o += std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c)
                                                       : fmt::format("%{:02X}", c);
    return o;
  };
  testsupport::Process chromium(
      {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--mute-audio",
       "--user-data-dir=" + (out.Path() / "profile").string(),
       pages.URL("index.html?ws=" + escape(ws) + "&from=" + escape(ts(0)))},
      out.Path() / "chromium.log");
  ASSERT_TRUE(chromium.Started());
  std::string log;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (log.find("GET /result?") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = pages.Log();
  }
  chromium.Stop();
  size_t at = log.find("GET /result?");
  ASSERT_NE(at, std::string::npos) << log << testsupport::ReadFile(out.Path() / "chromium.log");
  std::string result = log.substr(at, log.find(' ', at + 4) - at);
  EXPECT_NE(result.find("ok=1&supported=1&gaps=1"), std::string::npos) << result;
  size_t end0 = result.find("end0=");
  ASSERT_NE(end0, std::string::npos) << result;
  EXPECT_GE(std::stod(result.substr(end0 + 5)), 20.0) << result;
}

}  // namespace
}  // namespace nvr::api
