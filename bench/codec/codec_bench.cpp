// Depacketisation with decode-time extraction and packetisation of a
// 4 Mbit/s H.264 stream, and hub fan-out.
//
// The stream is the B-frame fixture with every slice padded to the size of a
// 4 Mbit/s, 25 fps stream (keyframes 4x a P-frame), so the slice headers stay
// real for the decode-time extractor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>

#include "server/pkg/media/hubs.h"
#include "server/platform/codec/dts.h"
#include "server/platform/codec/rtp_h264.h"
#include "test/support/source_dir.h"

namespace nvr::codec {
namespace {

struct Stream {
  std::vector<std::vector<Bytes>> aus;
  std::vector<int64_t> pts;
  std::vector<SharedRtpPacket> packets;
  size_t payloadBytes = 0;
};

std::vector<std::vector<Bytes>> readFixture() {
  std::ifstream f(testsupport::SourcePath("test/fixtures/codec/h264_bf2.h264"),
                  std::ios::binary);
  Bytes data(std::istreambuf_iterator<char>(f), {});
  std::vector<Bytes> nals;
  size_t start = SIZE_MAX;
  for (size_t i = 0; i + 3 <= data.size();) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start != SIZE_MAX) {
        size_t end = i;
        while (end > start && data[end - 1] == 0) --end;
        nals.emplace_back(data.begin() + start, data.begin() + end);
      }
      start = i += 3;
    } else {
      ++i;
    }
  }
  if (start != SIZE_MAX) nals.emplace_back(data.begin() + start, data.end());
  std::vector<std::vector<Bytes>> aus(1);
  for (Bytes& n : nals) {
    // A delimiter opens a new unit once the current one has a slice (the
    // parameter sets of the first unit come before its delimiter).
    if (H264NalTypeOf(n) != kH264AUD) {
      aus.back().push_back(std::move(n));
    } else if (std::ranges::any_of(aus.back(), [](const Bytes& u) {
                 uint8_t t = H264NalTypeOf(u);
                 return t == kH264IDR || t == kH264NonIDR;
               })) {
      aus.emplace_back();
    }
  }
  return aus;
}

const Stream& stream() {
  static const Stream s = [] {
    Stream built;
    built.aus = readFixture();
    std::mt19937 rng(7);
    const size_t pFrame = 4'000'000 / 8 / 25 * 25 / 28;  // keyframes every 25 frames weigh 4x
    for (size_t i = 0; i < built.aus.size(); ++i) {
      for (Bytes& n : built.aus[i]) {
        uint8_t t = H264NalTypeOf(n);
        if (t != kH264IDR && t != kH264NonIDR) continue;
        size_t target = t == kH264IDR ? 4 * pFrame : pFrame;
        while (n.size() < target) n.push_back(uint8_t(1 + rng() % 255));  // no start codes
      }
      built.pts.push_back(int64_t(i) * 3600);
    }
    H264Payloader pay;
    uint16_t seq = 0;
    for (size_t i = 0; i < built.aus.size(); ++i) {
      auto payloads = pay.Payload(1200, NalBuffer::Of(built.aus[i]).Units());
      for (size_t k = 0; k < payloads.size(); ++k) {
        built.payloadBytes += payloads[k].size();
        built.packets.push_back(BuildRtpPacket({.marker = k + 1 == payloads.size(),
                                            .sequence_number = seq++,
                                            .timestamp = uint32_t(built.pts[i])},
                                           payloads[k]));
      }
    }
    return built;
  }();
  return s;
}

void BM_DepacketiseAndDecodeTime(benchmark::State& state) {
  const Stream& s = stream();
  int64_t units = 0;
  for (auto _ : state) {
    H264Depacketizer depay;
    H264DtsExtractor dts;
    int64_t base = 0;
    for (const SharedRtpPacket& p : s.packets) {
      auto au = depay.Push(*p);
      if (!au) continue;
      auto d = dts.Extract(au->nal_units.Units(), base + au->timestamp);
      benchmark::DoNotOptimize(d);
      ++units;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.payloadBytes));
  state.counters["Mbit/s"] = benchmark::Counter(
      double(state.iterations()) * double(s.payloadBytes) * 8 / 1e6, benchmark::Counter::kIsRate);
  state.counters["units"] = double(units) / double(state.iterations());
}
BENCHMARK(BM_DepacketiseAndDecodeTime);

void BM_Packetise(benchmark::State& state) {
  const Stream& s = stream();
  H264Payloader pay;
  size_t bytes = 0;
  std::vector<NalBuffer> units;
  for (const auto& au : s.aus) {
    units.push_back(NalBuffer::Of(au));
    bytes += units.back().ByteCount();
  }
  for (auto _ : state) {
    for (const auto& au : units) benchmark::DoNotOptimize(pay.Payload(1200, au.Units()));
  }
  state.counters["Mbit/s"] = benchmark::Counter(
      double(state.iterations()) * double(bytes) * 8 / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Packetise);

// One producer, N subscribers that drain their queues every 256 packets, all
// on one thread: the cost of a delivery (a reference) and of its receipt.
void BM_HubFanout(benchmark::State& state) {
  const int subscribers = int(state.range(0));
  media::PacketHub hub;
  std::vector<std::shared_ptr<media::PacketHub::Queue>> queues;
  for (int i = 0; i < subscribers; ++i) queues.push_back(hub.Subscribe("s" + std::to_string(i)));
  const Bytes payload(1200, 0x5A);
  const SharedRtpPacket p = BuildRtpPacket({.sequence_number = 1}, payload);
  int64_t sent = 0;
  for (auto _ : state) {
    hub.Send(p);
    if (++sent % 256 == 0) {
      for (auto& q : queues) {
        while (q->TryRecv()) {
        }
      }
    }
  }
  state.SetItemsProcessed(sent);
  state.counters["deliveries/s"] =
      benchmark::Counter(double(sent) * subscribers, benchmark::Counter::kIsRate);
  state.counters["dropped"] = double(hub.Dropped());
}
BENCHMARK(BM_HubFanout)->Arg(1)->Arg(10)->Arg(100)->Arg(500);

}  // namespace
}  // namespace nvr::codec

BENCHMARK_MAIN();
