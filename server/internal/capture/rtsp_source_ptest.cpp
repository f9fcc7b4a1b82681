// The RTSP source and probe against the fake camera (GStreamer's RTSP server).
#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "server/internal/capture/rtsp_probe.h"
#include "server/internal/capture/rtsp_source.h"
#include "server/platform/codec/aac.h"
#include "test/peers/fake_camera.h"

namespace nvr::capture {
namespace {

using namespace std::chrono_literals;

struct Collected {
  std::mutex mu;
  std::vector<FramePtr> frames;
  std::vector<AudioFrame> audio;

  size_t Pictures() {
    std::lock_guard l(mu);
    return frames.size();
  }
  size_t AudioFrames() {
    std::lock_guard l(mu);
    return audio.size();
  }
};

// Runs the source on a thread until `done` says so (or 15 s pass), then cancels.
Status runUntil(RTSPSource& src, Collected& got, std::function<bool(Collected&)> done,
                bool withAudio = true) {
  Context ctx = Context::Background().WithCancel();
  Status result = Ok();
  std::thread t([&] {
    AudioFunc onAudio;
    if (withAudio) {
      onAudio = [&](AudioFrame f) {
        std::lock_guard l(got.mu);
        got.audio.push_back(std::move(f));
      };
    }
    result = src.Run(
        ctx,
        [&](FramePtr f) {
          std::lock_guard l(got.mu);
          got.frames.push_back(std::move(f));
        },
        onAudio);
  });
  for (int i = 0; i < 1500 && !done(got); ++i) std::this_thread::sleep_for(10ms);
  ctx.Cancel();
  t.join();
  return result;
}

bool isParamSetFrame(const Frame& f) {
  if (f.AU.empty() || f.PTS != 0 || f.DTS != 0) return false;
  for (ByteView nal : f.AU) {
    uint8_t type = f.Codec == VideoCodec::H264 ? (nal[0] & 0x1f) : ((nal[0] >> 1) & 0x3f);
    bool param =
        f.Codec == VideoCodec::H264 ? (type == 7 || type == 8) : (type >= 32 && type <= 34);
    if (!param) return false;
  }
  return true;
}

TEST(RTSPSourcePeerTest, DeliversVideoAndAAC) {
  struct Case {
    std::string_view name, tracks;
    VideoCodec codec;
    bool paramsInSdp;
    uint32_t audioRate;  // of the AAC the source delivers
  };
  const Case cases[] = {
      {"h264 + aac", "h264+aac", VideoCodec::H264, true, 48000},
      {"h264 with B-frames + pcmu", "h264:bframes+pcmu", VideoCodec::H264, true, 16000},
      {"h265 + pcma", "h265+pcma", VideoCodec::H265, true, 16000},
      {"h264 without parameter sets in the SDP", "h264:nosprop+aac", VideoCodec::H264, false,
       48000},
      {"h265 first, h264 second", "h265+h264", VideoCodec::H264, true, 0},
  };
  std::vector<std::pair<std::string, std::string>> mounts;
  for (size_t i = 0; i < std::size(cases); ++i)
    mounts.emplace_back("/m" + std::to_string(i), std::string(cases[i].tracks));
  testpeers::FakeCamera cam({.mounts = mounts});
  ASSERT_TRUE(cam.Start());

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // On a loaded machine the fake camera has been seen, rarely, to stop
    // sending right after a stream's first frame and stay silent: the source
    // then ends with "read timeout", as on a stalled camera, which the
    // recorder reconnects. The test restarts the camera and reconnects once;
    // any other end fails.
    std::optional<Collected> collected;
    Status st = Ok();
    for (int attempt = 0; attempt < 2; ++attempt) {
      RTSPSource src;
      src.URL = cam.URL("/m" + std::to_string(i));
      collected.emplace();
      st = runUntil(src, *collected, [&](Collected& g) {
        return g.Pictures() >= 40 && (c.audioRate == 0 || g.AudioFrames() >= 10);
      });
      if (st || st.error().Message() != "read timeout") break;
      std::cerr << c.name << ": the camera went silent after " << collected->Pictures()
                << " frames; restarting it\n";
      cam.Stop();
      ASSERT_TRUE(cam.Start());
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "context canceled");

    Collected& got = *collected;
    std::lock_guard l(got.mu);
    ASSERT_GE(got.frames.size(), 40u);
    EXPECT_EQ(isParamSetFrame(*got.frames[0]), c.paramsInSdp);
    int64_t prevDTS = INT64_MIN;
    int reordered = 0;
    for (size_t k = c.paramsInSdp ? 1 : 0; k < got.frames.size(); ++k) {
      const Frame& f = *got.frames[k];
      EXPECT_EQ(f.Codec, c.codec);
      ASSERT_FALSE(f.AU.empty());
      EXPECT_GT(f.DTS, prevDTS) << "frame " << k;
      EXPECT_LE(f.DTS, f.PTS) << "frame " << k;
      if (k > 1 && f.PTS < got.frames[k - 1]->PTS) ++reordered;
      prevDTS = f.DTS;
    }
    if (c.name.find("B-frames") != std::string_view::npos) {
      EXPECT_GT(reordered, 0);
    }

    if (c.audioRate == 0) continue;
    ASSERT_GE(got.audio.size(), 10u);
    ASSERT_TRUE(got.audio[0].IsConfig);
    ASSERT_EQ(got.audio[0].Data.size(), 1u);
    auto asc = codec::ParseAudioSpecificConfig(got.audio[0].Data[0]);
    ASSERT_TRUE(asc) << asc.error();
    EXPECT_EQ(asc->sample_rate, c.audioRate);
    int64_t prevPTS = -1;
    for (size_t k = 1; k < got.audio.size(); ++k) {
      EXPECT_FALSE(got.audio[k].IsConfig);
      EXPECT_FALSE(got.audio[k].Data.empty());
      EXPECT_GT(got.audio[k].PTS, prevPTS);
      prevPTS = got.audio[k].PTS;
    }
  }
}

TEST(RTSPSourcePeerTest, VideoOnlyWithoutAudioCallback) {
  testpeers::FakeCamera cam({.mounts = {{"/cam", "h264+aac"}}, .auth = "digest"});
  ASSERT_TRUE(cam.Start());
  RTSPSource src;
  src.URL = cam.URLWithAuth("/cam");
  Collected got;
  Status st = runUntil(
      src, got, [](Collected& g) { return g.Pictures() >= 10; }, /*withAudio=*/false);
  EXPECT_EQ(st.error().Message(), "context canceled");
  EXPECT_GE(got.Pictures(), 10u);
  EXPECT_EQ(got.AudioFrames(), 0u);
}

// Cancelled while the PLAY request is under way: the context's error, not the client's.
TEST(RTSPSourcePeerTest, CancelDuringPlay) {
  testpeers::FakeCamera cam({.mounts = {{"/cam", "h264"}}});
  ASSERT_TRUE(cam.Start());
  Context ctx = Context::Background().WithCancel();
  RTSPSource src;
  src.URL = cam.URL("/cam");
  // The parameter-set frame comes right before PLAY is sent.
  std::thread canceller;
  Status st = src.Run(
      ctx,
      [&](FramePtr f) {
        if (isParamSetFrame(*f) && !canceller.joinable()) {
          canceller = std::thread([ctx] { ctx.Cancel(); });
        }
      },
      nullptr);
  if (canceller.joinable()) canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context canceled");
}

// A camera that dies mid-stream ends Run with the client's error. The read
// timeout is the default: a camera starved on a busy machine may pause for
// seconds before it is stopped.
TEST(RTSPSourcePeerTest, ServerStopsMidStream) {
  testpeers::FakeCamera cam({.mounts = {{"/cam", "h264"}}});
  ASSERT_TRUE(cam.Start());
  RTSPSource src;
  src.URL = cam.URL("/cam");
  Collected got;
  std::thread stopper;
  Status st = src.Run(
      Context::Background(),
      [&](FramePtr f) {
        std::lock_guard l(got.mu);
        got.frames.push_back(std::move(f));
        if (got.frames.size() == 20) stopper = std::thread([&cam] { cam.Stop(); });
      },
      nullptr);
  if (stopper.joinable()) stopper.join();
  ASSERT_FALSE(st);
  ASSERT_FALSE(cam.Running()) << "the camera stopped sending before it was stopped: " << st.error();
  EXPECT_TRUE(st.error().Message() == "EOF" ||
              st.error().Message() == "read: connection reset by peer")
      << st.error();
}

TEST(ProbeRTSPPeerTest, Statuses) {
  testpeers::FakeCamera open({.mounts = {{"/cam", "h264"}}, .statuses = {{"/broken", 500}}});
  testpeers::FakeCamera locked(
      {.mounts = {{"/cam", "h264"}}, .auth = "digest", .password = "hunter2"});
  testpeers::FakeCamera gone({.mounts = {{"/cam", "h264"}}});
  ASSERT_TRUE(open.Start());
  ASSERT_TRUE(locked.Start());
  ASSERT_TRUE(gone.Start());
  gone.Stop();  // nothing listens on its port any more

  struct Case {
    std::string_view name;
    std::string url;
    std::string_view status;
    std::string detail;
  };
  const Case cases[] = {
      {"ok", open.URL("/cam"), "ok", ""},
      {"ok with credentials", locked.URLWithAuth("/cam"), "ok", ""},
      {"no credentials", locked.URL("/cam"), "auth_required",
       "bad status code: 401 (Unauthorized)"},
      {"wrong password", "rtsp://admin:wrong@127.0.0.1:" + std::to_string(locked.Port()) + "/cam",
       "auth_required", "bad status code: 401 (Unauthorized)"},
      {"not mounted", open.URL("/nope"), "not_found", "bad status code: 404 (Not Found)"},
      {"server error", open.URL("/broken"), "error",
       "bad status code: 500 (Internal Server Error)"},
      {"unreachable", "rtsp://admin:hunter2@127.0.0.1:" + std::to_string(gone.Port()) + "/cam",
       "error", "dial tcp 127.0.0.1:" + std::to_string(gone.Port()) + ": connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTSPProbeResult r = ProbeRTSP(Context::Background(), c.url, 6s);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Detail, c.detail);
    EXPECT_EQ(r.Detail.find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace nvr::capture
