#include "bench/capture/generated_source.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "server/platform/codec/rtp_h264.h"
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

class source final : public nvr::rtsp::Handler {
 public:
  // Room for a recorder and an ffmpeg segmenter per camera and the sample readers.
  source(nvr::net::Runtime& rt, int cameras)
      : srv_(rt, {.addr = "127.0.0.1:0",
                  .handler = this,
                  .limits = {.max_conns = 2 * size_t(cameras) + 64}}) {
    streams_.resize(size_t(cameras));
  }

  nvr::Status Start(const std::string& sps, const std::string& pps) {
    if (auto st = srv_.Start(); !st) return st;
    for (auto& s : streams_) {
      nvr::rtsp::sdp::Session d;
      d.name = "Stream";
      d.control = "*";
      d.medias.push_back(nvr::rtsp::sdp::Media{
          0, "video", "RTP/AVP", "trackID=0", {nvr::rtsp::sdp::H264Format(96, sps, pps)}});
      s = std::make_shared<nvr::rtsp::ServerStream>(srv_, std::move(d));
      if (auto st = s->Init(); !st) return st;
    }
    return nvr::Ok();
  }
  uint16_t Port() const { return srv_.Port(); }

  // Sends the frames in a loop at `fps`, every stream with its own sequence.
  void Pace(const std::vector<frame>& frames, int fps, const std::atomic<bool>& stop) {
    std::vector<uint16_t> seq(streams_.size(), 0);
    auto next = std::chrono::steady_clock::now();
    const auto period = std::chrono::microseconds(1'000'000 / fps);
    uint32_t ts = 0;
    for (size_t f = 0; !stop.load(); f = (f + 1) % frames.size(), ts += 90'000 / uint32_t(fps)) {
      const auto& payloads = frames[f].payloads;
      for (size_t c = 0; c < streams_.size(); ++c) {
        std::vector<nvr::codec::SharedRtpPacket> pkts;
        for (size_t p = 0; p < payloads.size(); ++p) {
          nvr::codec::RtpHeader h{.marker = p + 1 == payloads.size(),
                                  .payload_type = 96,
                                  .sequence_number = seq[c]++,
                                  .timestamp = ts,
                                  .ssrc = uint32_t(0x1000 + c)};
          pkts.push_back(nvr::codec::BuildRtpPacket(h, payloads[p]));
        }
        streams_[c]->WritePacketsRTP(streams_[c]->Description().medias[0], pkts);
      }
      next += period;
      std::this_thread::sleep_until(next);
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
    srv_.Close();
  }

 private:
  std::pair<int, std::shared_ptr<nvr::rtsp::ServerStream>> lookup(const std::string& path) {
    if (path.size() < 3 || !path.starts_with("/g")) return {404, nullptr};
    size_t i = std::strtoul(path.c_str() + 2, nullptr, 10);
    if (i >= streams_.size()) return {404, nullptr};
    return {200, streams_[i]};
  }

  nvr::rtsp::Server srv_;
  std::vector<std::shared_ptr<nvr::rtsp::ServerStream>> streams_;
};

}  // namespace

int RunGeneratedSource(const std::string& clipPath, int cameras, int fps) {
  std::ifstream in(clipPath, std::ios::binary);
  Bytes clip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
    std::fprintf(stderr, "generated source: no H.264 frames in %s\n", clipPath.c_str());
    return 1;
  }

  nvr::net::Runtime rt(nvr::net::Runtime::DefaultThreads());
  source src(rt, cameras);
  if (auto st = src.Start(sps, pps); !st) {
    std::fprintf(stderr, "generated source: %s\n", st.error().Message().c_str());
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread pace([&] { src.Pace(frames, fps, stop); });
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
