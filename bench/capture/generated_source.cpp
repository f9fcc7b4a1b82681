#include "bench/capture/generated_source.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "server/platform/codec/aac.h"
#include "server/platform/codec/rtp_h264.h"
#include "server/platform/hls/units.h"
#include "server/platform/rtsp/server.h"

namespace capturebench {

namespace {

using nvr::codec::Bytes;
using nvr::codec::ByteView;

// The NAL units of an Annex B stream, start codes removed.
std::vector<ByteView> splitAnnexB(const Bytes& data) {
  std::vector<ByteView> units;
  size_t start = std::string::npos;
  for (size_t i = 0; i + 3 <= data.size(); ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    if (start != std::string::npos) {
      size_t end = i;
      while (end > start && data[end - 1] == 0) --end;  // a 4-byte start code's zero
      units.emplace_back(data.data() + start, end - start);
    }
    start = i + 3;
    i += 2;
  }
  if (start != std::string::npos && start < data.size())
    units.emplace_back(data.data() + start, data.size() - start);
  return units;
}

struct frame {
  std::vector<Bytes> payloads;  // RTP payloads of the access unit
};

constexpr uint8_t kVideoType = 96, kAudioType = 97;
constexpr uint64_t kAacFrameSamples = 1024;

// The AAC clip as RTP payloads, one frame each, and what describes it.
struct audioClip {
  std::string config;  // the AudioSpecificConfig
  uint32_t sampleRate = 0;
  int channels = 0;
  std::vector<Bytes> payloads;
};

// RFC 3640 AAC-hbr with one whole frame: the AU-headers-length (16 bits), the
// one AU header (13-bit size, 3-bit index 0), the frame.
Bytes aacPayload(ByteView aac) {
  Bytes p{0x00, 0x10, uint8_t(aac.size() >> 5), uint8_t((aac.size() & 0x1f) << 3)};
  p.insert(p.end(), aac.begin(), aac.end());
  return p;
}

// The frames of an ADTS stream, headers removed; the config from the first header.
nvr::Result<audioClip> readAdts(const Bytes& adts) {
  audioClip clip;
  for (ByteView rest(adts); !rest.empty();) {
    auto h = nvr::hls::units::ParseAdts(rest);
    if (!h) return nvr::Fail("ADTS stream out of sync or cut short");
    if (h->raw_blocks != 1) return nvr::Fail("ADTS frame with several raw blocks");
    if (clip.payloads.empty()) {
      // Object type (5 bits), frequency index (4), channels (4), three zero bits.
      unsigned asc = unsigned(h->profile + 1) << 11 | unsigned(h->frequency_index) << 7 |
                     unsigned(h->channels) << 3;
      Bytes config{uint8_t(asc >> 8), uint8_t(asc)};
      auto parsed = nvr::codec::ParseAudioSpecificConfig(config);
      if (!parsed) return nvr::Fail(nvr::Wrap("ADTS header", parsed.error()));
      if (parsed->channel_config == 0) return nvr::Fail("ADTS header without channels");
      clip.config = {char(config[0]), char(config[1])};
      clip.sampleRate = parsed->sample_rate;
      clip.channels = int(parsed->channel_config);
    }
    if (h->frame_size - h->header_size >= 1 << 13) return nvr::Fail("AAC frame too large");
    clip.payloads.push_back(
        aacPayload(rest.subspan(h->header_size, h->frame_size - h->header_size)));
    rest = rest.subspan(h->frame_size);
  }
  if (clip.payloads.empty()) return nvr::Fail("no AAC frames");
  return clip;
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class source final : public nvr::rtsp::Handler {
 public:
  // Room for a recorder and an ffmpeg segmenter per camera and the sample
  // readers, none of which authenticates: no place is kept for those who do.
  source(nvr::net::Runtime& rt, int cameras)
      : srv_(rt, {.addr = "127.0.0.1:0",
                  .handler = this,
                  .limits = {.max_conns = 2 * size_t(cameras) + 64 + 1,
                             .max_unauthenticated = 2 * size_t(cameras) + 64,
                             .max_unauthenticated_per_client = 2 * size_t(cameras) + 64,
                             .auth_timeout = {}}}) {
    streams_.resize(size_t(cameras));
    videoTrack_ = {0, kVideoType, 0x1000, std::vector<uint16_t>(size_t(cameras))};
    audioTrack_ = {1, kAudioType, 0x2000, std::vector<uint16_t>(size_t(cameras))};
  }

  nvr::Status Start(const std::string& sps, const std::string& pps, const audioClip* audio) {
    if (auto st = srv_.Start(); !st) return st;
    nvr::rtsp::sdp::Session d{.name = "Stream", .control = "*", .medias = {}};
    d.medias.push_back(nvr::rtsp::sdp::Media{
        0, "video", "RTP/AVP", "trackID=0", {nvr::rtsp::sdp::H264Format(kVideoType, sps, pps)}});
    if (audio) {
      d.medias.push_back(nvr::rtsp::sdp::Media{
          1,
          "audio",
          "RTP/AVP",
          "trackID=1",
          {nvr::rtsp::sdp::MPEG4AudioFormat(kAudioType, audio->sampleRate, audio->channels,
                                            audio->config)}});
    }
    for (auto& s : streams_) {
      s = std::make_shared<nvr::rtsp::ServerStream>(srv_, d);
      if (auto st = s->Init(); !st) return st;
    }
    return nvr::Ok();
  }
  uint16_t Port() const { return srv_.Port(); }

  // Sends the video frames in a loop at `fps` and the audio frames in a loop at
  // their sample rate, each at its time from the same start: the two clips'
  // lengths need not be whole frames of the other, the clocks stay in step.
  void Pace(const std::vector<frame>& video, int fps, const audioClip* audio,
            const std::atomic<bool>& stop) {
    const auto start = std::chrono::steady_clock::now();
    auto at = [&](uint64_t n, uint64_t periodNum, uint64_t periodDen) {
      return start + std::chrono::microseconds(n * periodNum * 1'000'000 / periodDen);
    };
    uint64_t v = 0, a = 0;  // frames sent
    while (!stop.load()) {
      auto videoAt = at(v, 1, uint64_t(fps));
      if (audio && at(a, kAacFrameSamples, audio->sampleRate) < videoAt) {
        std::this_thread::sleep_until(at(a, kAacFrameSamples, audio->sampleRate));
        const Bytes& p = audio->payloads[a % audio->payloads.size()];
        send(audioTrack_, {&p, 1}, uint32_t(a * kAacFrameSamples));
        ++a;
      } else {
        std::this_thread::sleep_until(videoAt);
        send(videoTrack_, video[v % video.size()].payloads, uint32_t(v * 90'000 / uint64_t(fps)));
        ++v;
      }
    }
  }

  std::optional<std::string> ExpectedPassword(const nvr::rtsp::RequestCtx&) override {
    return std::nullopt;
  }
  std::pair<int, std::shared_ptr<nvr::rtsp::ServerStream>> OnDescribe(
      const nvr::rtsp::RequestCtx& ctx) override {
    return lookup(ctx.path);
  }
  std::pair<int, std::shared_ptr<nvr::rtsp::ServerStream>> OnSetup(
      const nvr::rtsp::RequestCtx& ctx) override {
    return lookup(ctx.path);
  }
  int OnPlay(const nvr::rtsp::RequestCtx&) override { return 200; }

  void Close() {
    for (auto& s : streams_) s->Close();
    srv_.Stop();
  }

 private:
  std::pair<int, std::shared_ptr<nvr::rtsp::ServerStream>> lookup(const std::string& path) {
    if (path.size() < 3 || !path.starts_with("/g")) return {404, nullptr};
    size_t i = std::strtoul(path.c_str() + 2, nullptr, 10);
    if (i >= streams_.size()) return {404, nullptr};
    return {200, streams_[i]};
  }

  // One media's packets of every stream: its own sequence numbers and SSRC.
  struct track {
    size_t media;
    uint8_t payloadType;
    uint32_t ssrcBase;
    std::vector<uint16_t> seq;
  };

  // One frame's payloads to every stream, the marker on the last.
  void send(track& t, std::span<const Bytes> payloads, uint32_t ts) {
    for (size_t c = 0; c < streams_.size(); ++c) {
      std::vector<nvr::codec::SharedRtpPacket> pkts;
      for (size_t p = 0; p < payloads.size(); ++p) {
        nvr::codec::RtpHeader h{.marker = p + 1 == payloads.size(),
                                .payload_type = t.payloadType,
                                .sequence_number = t.seq[c]++,
                                .timestamp = ts,
                                .ssrc = uint32_t(t.ssrcBase + c)};
        pkts.push_back(nvr::codec::BuildRtpPacket(h, payloads[p]));
      }
      streams_[c]->WritePacketsRTP(streams_[c]->Description().medias[t.media], pkts);
    }
  }

  nvr::rtsp::Server srv_;
  std::vector<std::shared_ptr<nvr::rtsp::ServerStream>> streams_;
  track videoTrack_, audioTrack_;
};

}  // namespace

int RunGeneratedSource(const std::string& videoPath, const std::string& audioPath, int cameras,
                       int fps) {
  Bytes clip = readFile(videoPath);
  std::string sps, pps;
  std::vector<frame> frames;
  std::vector<ByteView> unit;
  nvr::codec::H264Payloader payloader;
  auto flush = [&] {
    if (unit.empty()) return;
    frames.push_back({payloader.Payload(1400, unit)});
    unit.clear();
  };
  for (ByteView nal : splitAnnexB(clip)) {
    int type = nal[0] & 0x1f;
    if (type == 9) {  // access-unit delimiter: a new frame
      flush();
      continue;
    }
    if (type == 7 && sps.empty()) sps.assign(nal.begin(), nal.end());
    if (type == 8 && pps.empty()) pps.assign(nal.begin(), nal.end());
    unit.push_back(nal);
  }
  flush();
  if (frames.empty() || sps.empty() || pps.empty()) {
    std::fprintf(stderr, "generated source: no H.264 frames in %s\n", videoPath.c_str());
    return 1;
  }
  std::optional<audioClip> audio;
  if (!audioPath.empty()) {
    auto read = readAdts(readFile(audioPath));
    if (!read) {
      std::fprintf(stderr, "generated source: %s: %s\n", audioPath.c_str(),
                   read.error().Message().c_str());
      return 1;
    }
    audio = std::move(*read);
  }
  const audioClip* audioOrNull = audio ? &*audio : nullptr;

  nvr::net::Runtime rt(nvr::net::Runtime::DefaultThreads());
  source src(rt, cameras);
  if (auto st = src.Start(sps, pps, audioOrNull); !st) {
    std::fprintf(stderr, "generated source: %s\n", st.error().Message().c_str());
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread pace([&] { src.Pace(frames, fps, audioOrNull, stop); });
  std::printf("READY %u\n", src.Port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  stop = true;
  pace.join();
  src.Close();
  rt.Stop();
  return 0;
}

}  // namespace capturebench
