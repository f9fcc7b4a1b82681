#pragma once

// For peer tests of live viewing: a capture manager's stores that keep
// nothing, the pages that headless Chromium runs, the
// python3-websockets MSE client and the Chromium command line.

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/capture/manager.h"
#include "test/peers/chromium.h"

namespace nvr::streaming::testing {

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
    Result<size_t> WriteGather(std::span<const std::span<const uint8_t>> pieces) override {
      size_t n = 0;
      for (auto piece : pieces) n += piece.size();
      size_ += n;
      return n;
    }
    Result<int64_t> Close() override { return size_; }
    void Remove() override {}
    int64_t size_ = 0;
  };
};

// Offers a recvonly video+audio session by POST to the "offer" query value
// ("/offer" by default; with "token", as a bearer token), sets the answer,
// then reports "/result?ok=1&session=<id>&frames=..." once 30 frames are decoded and 10
// audio packets came (ok=0&why=... on failure, after 45 s at most), and from
// then on "/progress?frames=<decoded>" twice a second.
inline constexpr std::string_view kWebRTCPage = R"(<!doctype html>
<html><body><script>
const report = (q) => fetch('/result?' + q);
const params = new URLSearchParams(location.search);
const headers = params.get('token') ? {Authorization: 'Bearer ' + params.get('token')} : {};
(async () => {
  const pc = new RTCPeerConnection({iceServers: []});
  pc.addTransceiver('video', {direction: 'recvonly'});
  pc.addTransceiver('audio', {direction: 'recvonly'});
  await pc.setLocalDescription(await pc.createOffer());
  while (pc.iceGatheringState !== 'complete') await new Promise(r => setTimeout(r, 50));
  const res = await fetch(params.get('offer') || '/offer', {method: 'POST', headers,
                          body: JSON.stringify({sdp: pc.localDescription.sdp})});
  if (!res.ok) return report('ok=0&why=offer' + res.status);
  const answer = await res.json();
  await pc.setRemoteDescription({type: 'answer', sdp: answer.sdp});
  const start = Date.now();
  let done = false;
  for (;;) {
    await new Promise(r => setTimeout(r, 250));
    let frames = 0, audio = 0;
    (await pc.getStats()).forEach(s => {
      if (s.type !== 'inbound-rtp') return;
      if (s.kind === 'video') frames = s.framesDecoded || 0;
      if (s.kind === 'audio') audio = s.packetsReceived || 0;
    });
    if (frames >= 30 && audio >= 10 && !done) {
      done = true;
      report('ok=1&session=' + answer.session_id + '&frames=' + frames + '&audio=' + audio);
    }
    // Past success, the count goes on while the page lives.
    if (done) {
      fetch('/progress?frames=' + frames);
      continue;
    }
    if (Date.now() - start > 45000) {
      return report('ok=0&why=timeout&frames=' + frames + '&audio=' + audio + '&ice=' + pc.iceConnectionState);
    }
  }
})().catch(e => report('ok=0&why=' + encodeURIComponent(e)));
</script></body></html>
)";

// Plays the MSE WebSocket of "/mse" and reports "/result?ok=1&frames=..." once
// 50 pictures were shown.
inline constexpr std::string_view kMSEPage = R"(<!doctype html>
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
inline constexpr std::string_view kMSEClient = R"(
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

// Headless Chromium on `url`, with its own profile in `profileDir`.
using testpeers::ChromiumArgs;

}  // namespace nvr::streaming::testing
