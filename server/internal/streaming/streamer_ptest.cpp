// Live viewing end to end with independent clients: the fake camera captured
// by the real capture manager, served by the streamer from a small loopback
// HTTP server, and watched by headless Chromium (WebRTC and MediaSource) and
// by a python3-websockets MSE client whose stream ffprobe reads.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "server/internal/capture/manager.h"
#include "server/internal/streaming/streamer.h"
#include "server/internal/streaming/streamer_testing.h"
#include "server/platform/http/json.h"
#include "server/platform/http/testing.h"
#include "test/peers/fake_camera.h"
#include "test/support/files.h"
#include "test/support/process.h"
#include "test/support/temp_dir.h"

namespace nvr::streaming {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;

// Recording is not under test: segments go nowhere.
class discardSegments final : public capture::SegmentStore,
                              public capture::ScheduleStore,
                              public capture::SegmentFileStore {
 public:
  Status CreateSegment(const Context&, const models::Segment&) override { return Ok(); }
  Result<std::vector<models::Schedule>> GetSchedulesForCamera(const Context&,
                                                              const models::UUID&) override {
    return std::vector<models::Schedule>{};
  }
  Result<capture::CreatedSegmentFile> Create(const models::UUID&, std::string_view) override {
    return capture::CreatedSegmentFile{std::make_unique<file>(), "/discard"};
  }
  Status DeleteAll(std::string_view) override { return Ok(); }

 private:
  struct file final : capture::SegmentFile {
    Result<size_t> Write(std::span<const uint8_t> d) override {
      size_ += d.size();
      return d.size();
    }
    Result<int64_t> Close() override { return size_; }
    void Remove() override {}
    int64_t size_ = 0;
  };
};

constexpr std::string_view kWebRTCPage = R"(<!doctype html>
<html><body><script>
const report = (q) => fetch('/result?' + q);
(async () => {
  const pc = new RTCPeerConnection({iceServers: []});
  pc.addTransceiver('video', {direction: 'recvonly'});
  pc.addTransceiver('audio', {direction: 'recvonly'});
  await pc.setLocalDescription(await pc.createOffer());
  while (pc.iceGatheringState !== 'complete') await new Promise(r => setTimeout(r, 50));
  const res = await fetch('/offer', {method: 'POST', body: JSON.stringify({sdp: pc.localDescription.sdp})});
  if (!res.ok) return report('ok=0&why=offer' + res.status);
  const answer = await res.json();
  await pc.setRemoteDescription({type: 'answer', sdp: answer.sdp});
  const start = Date.now();
  for (;;) {
    await new Promise(r => setTimeout(r, 250));
    let frames = 0, audio = 0;
    (await pc.getStats()).forEach(s => {
      if (s.type !== 'inbound-rtp') return;
      if (s.kind === 'video') frames = s.framesDecoded || 0;
      if (s.kind === 'audio') audio = s.packetsReceived || 0;
    });
    if (frames >= 30 && audio >= 10) return report('ok=1&frames=' + frames + '&audio=' + audio);
    if (Date.now() - start > 45000) {
      return report('ok=0&why=timeout&frames=' + frames + '&audio=' + audio + '&ice=' + pc.iceConnectionState);
    }
  }
})().catch(e => report('ok=0&why=' + encodeURIComponent(e)));
</script></body></html>
)";

constexpr std::string_view kMSEPage = R"(<!doctype html>
<html><body><script>
const report = (q) => fetch('/result?' + q);
const v = document.createElement('video');
v.muted = true;
document.body.appendChild(v);
const ws = new WebSocket('ws://' + location.host + '/mse');
ws.binaryType = 'arraybuffer';
const queue = [];
let sb = null;
const pump = () => { if (sb && !sb.updating && queue.length) sb.appendBuffer(queue.shift()); };
ws.onmessage = (e) => {
  if (typeof e.data === 'string') {
    const type = 'video/mp4; codecs="' + JSON.parse(e.data).codecs + '"';
    if (!MediaSource.isTypeSupported(type)) return report('ok=0&why=unsupported');
    const ms = new MediaSource();
    v.src = URL.createObjectURL(ms);
    ms.addEventListener('sourceopen', () => {
      sb = ms.addSourceBuffer(type);
      sb.mode = 'segments';
      sb.addEventListener('updateend', () => {
        if (v.buffered.length && v.currentTime < v.buffered.start(0)) v.currentTime = v.buffered.start(0);
        pump();
      });
      sb.addEventListener('error', () => report('ok=0&why=sourcebuffer'));
      v.play();
      pump();
    });
  } else {
    queue.push(e.data);
    pump();
  }
};
v.addEventListener('error', () => report('ok=0&why=media' + (v.error && v.error.code)));
// A live stream may lose a fragment for a slow client: past a gap, play on
// from the next buffered range. Playing means pictures decoded and shown.
const start = Date.now();
const poll = setInterval(() => {
  const b = v.buffered;
  for (let i = 0; i < b.length; i++) {
    if (v.currentTime < b.start(i) && (i === 0 || v.currentTime >= b.end(i - 1) - 0.1)) {
      v.currentTime = b.start(i);
      break;
    }
  }
  const frames = v.getVideoPlaybackQuality().totalVideoFrames;
  if (frames >= 50) {
    clearInterval(poll);
    report('ok=1&frames=' + frames + '&t=' + v.currentTime.toFixed(2));
  } else if (Date.now() - start > 45000) {
    clearInterval(poll);
    report('ok=0&why=timeout&state=' + v.readyState + '&t=' + v.currentTime + '&frames=' + frames);
  }
}, 100);
</script></body></html>
)";

// The MSE client: the first message, then binary messages for a few seconds,
// concatenated into a file; prints the kinds it saw, one letter each.
constexpr std::string_view kMSEClient = R"(
import asyncio, sys, websockets
async def main(url, out):
    kinds = ''
    async with websockets.connect(url) as ws:
        with open(out, 'wb') as f:
            loop = asyncio.get_running_loop()
            until = loop.time() + 6
            while loop.time() < until:
                m = await asyncio.wait_for(ws.recv(), 10)
                if isinstance(m, str):
                    kinds += 't'
                    print(m, flush=True)
                else:
                    kinds += 'b'
                    f.write(m)
    print(kinds[:40], flush=True)
asyncio.run(main(sys.argv[1], sys.argv[2]))
)";

class LivePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(camera_.Start());
    cap_ = capture::New(root_, stores_, stores_, stores_, log::Logger(), {});
    streamer_ = New(root_, *cap_, log::Logger(), {}, {.local_addresses = {"127.0.0.1"}});
    ASSERT_TRUE(streamer_->Start());
    cam_.ID = models::UUID::New();
    cam_.Name = "live";
    cam_.Enabled = true;
    cam_.Streams.emplace();
    cam_.Streams->push_back({.URL = camera_.URL("/cam"), .Role = "main"});
    ASSERT_TRUE(cap_->Start(root_, cam_));
    // Live viewers need the stream's parameters: wait for the MSE codecs.
    ASSERT_TRUE(WaitFor([&] { return !cap_->MSECodecs(cam_.ID).empty(); }, 60s));
  }
  void TearDown() override {
    if (streamer_) streamer_->Close();
    if (cap_) cap_->StopAll();
  }

  void serve(http::ResponseWriter& w, http::Request& r) {
    const std::string path(r.Path());
    if (path == "/webrtc.html" || path == "/mse.html") {
      w.Header().Set("Content-Type", "text/html");
      (void)http::WriteString(w, path == "/mse.html" ? kMSEPage : kWebRTCPage);
    } else if (path == "/offer") {
      auto body = json::DecodeBody(r.Body());
      if (!body) return http::WriteError(w, "bad offer", 400);
      auto answer = streamer_->StartSession(r.Ctx(), cam_.ID, body->get<Offer>(), "viewer");
      if (!answer) return http::WriteError(w, answer.error().Message(), 500);
      json::Reply(w, *answer);
    } else if (path == "/mse") {
      auto c = ws::Upgrade(w, r);
      if (!c) return;
      (void)streamer_->StartMSESession(r.Ctx(), cam_.ID, **c, "viewer");
      (*c)->Close();
    } else if (path == "/result") {
      std::lock_guard lock(mu_);
      result_ = r.Query("ok") + " " + std::string(r.RawQuery());
      (void)http::WriteString(w, "ok");
    } else {
      http::WriteError(w, "not found", 404);
    }
  }

  std::string result() {
    std::lock_guard lock(mu_);
    return result_;
  }

  std::unique_ptr<testsupport::Process> chromium(const std::string& page) {
    return std::make_unique<testsupport::Process>(
        std::vector<std::string>{
            "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--mute-audio",
            "--autoplay-policy=no-user-gesture-required",
            // Host candidates as addresses, and loopback among them: every
            // packet stays on this machine.
            "--disable-features=WebRtcHideLocalIpsWithMdns", "--allow-loopback-in-peer-connection",
            "--user-data-dir=" + (tmp_.Path() / "profile").string(), srv_.URL() + "/" + page},
        tmp_.Path() / "chromium.log");
  }

  testsupport::TempDir tmp_;
  testpeers::FakeCamera camera_{{.mounts = {{"/cam", "h264+aac"}}}};
  Context root_ = Context().WithCancel();
  discardSegments stores_;
  std::unique_ptr<capture::Capturer> cap_;
  std::unique_ptr<Streamer> streamer_;
  models::Camera cam_;
  std::mutex mu_;
  std::string result_;
  http::testing::TestServer srv_{
      [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }};
};

TEST_F(LivePeer, ChromiumDecodesTheCameraOverWebRTCAndLeaving) {
  auto browser = chromium("webrtc.html");
  ASSERT_TRUE(browser->Started());
  ASSERT_TRUE(WaitFor([&] { return !result().empty(); }, 90s))
      << testsupport::ReadFile(tmp_.Path() / "chromium.log");
  EXPECT_TRUE(result().starts_with("1 ")) << result();
  EXPECT_EQ(streamer_->Metrics().ActiveSessions, 1);

  // The browser dies without a goodbye: its session ends on its own, well
  // before departed viewers could pile up.
  browser->Stop();
  EXPECT_TRUE(WaitFor([&] { return streamer_->Metrics().ActiveSessions == 0; }, 40s));
}

TEST_F(LivePeer, ChromiumPlaysTheMSEStream) {
  auto browser = chromium("mse.html");
  ASSERT_TRUE(browser->Started());
  ASSERT_TRUE(WaitFor([&] { return !result().empty(); }, 90s))
      << testsupport::ReadFile(tmp_.Path() / "chromium.log");
  EXPECT_TRUE(result().starts_with("1 ")) << result();
}

TEST_F(LivePeer, WebsocketsClientGetsCodecsInitAndFragmentsThatFfprobeReads) {
  auto out = tmp_.Path() / "live.mp4";
  auto script = tmp_.Path() / "client.py";
  testsupport::WriteFile(script, kMSEClient);
  auto r = testsupport::RunCommand("/usr/bin/python3 '" + script.string() + "' ws://127.0.0.1:" +
                                   std::to_string(srv_.Port()) + "/mse '" + out.string() + "'");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // {"codecs":"avc1...,mp4a.40.2"} first, then only binary messages.
  EXPECT_TRUE(r.output.starts_with(R"({"codecs": "avc1.)") ||
              r.output.starts_with(R"({"codecs":"avc1.)"))
      << r.output;
  EXPECT_NE(r.output.find("mp4a.40.2"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\ntbbbb"), std::string::npos) << r.output;

  auto probe = testsupport::RunCommand(
      "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + out.string() + "' 2>&1");
  EXPECT_EQ(probe.output, "h264\naac\n");
  auto frames = testsupport::RunCommand(
      "ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames "
      "-of csv=p=0 '" +
      out.string() + "' 2>&1");
  EXPECT_GE(std::atoi(frames.output.c_str()), 50) << frames.output;
  EXPECT_EQ(
      testsupport::RunCommand("ffmpeg -nostdin -v error -i '" + out.string() + "' -f null - 2>&1")
          .output,
      "");
}

}  // namespace
}  // namespace nvr::streaming
