// The archive's cost: an hour of 4 Mbit/s segments exported without a rate
// limit through a loopback HTTP server (the node's CPU and bytes/s) beside
// ffmpeg's concat + copy of the same files into one fragmented MP4; the rate
// cap at 4 and 16 MiB/s over 60 s; 50 playback sockets streaming at once
// (CPU, and RSS per socket). Then a 100 Mbit/s camera's 10 s segments of
// 125 MB: 24 sockets playing one at once, and an export of 20 s (the peak
// RSS above the idle process, per socket and per export).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "bench/support/api_fixtures.h"
#include "server/internal/api/recordings/export_endpoint.h"
#include "server/internal/api/recordings/playback_mse.h"
#include "server/internal/storage/migrate.h"
#include "server/internal/storage/store.h"
#include "server/platform/fmp4/fmp4.h"
#include "server/platform/http/mux.h"
#include "server/platform/http/server.h"
#include "server/platform/http/ws.h"

namespace nvr::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using models::Segment;
using models::UUID;

const Time kStart = *ParseTime("2025-01-01T00:00:00Z");
constexpr auto kSegment = 10s;
// The camera of each bench: its frames' size at 25 fps, and the frames of
// each fragment.
struct camera {
  int segments;
  size_t frameBytes;
  int fragmentFrames;
};
constexpr camera kHour{.segments = 360, .frameBytes = 20000, .fragmentFrames = 50};  // 4 Mbit/s
// 100 Mbit/s, in fragments of 4 MB as the recorder writes them.
constexpr camera kHighBitrate{.segments = 2, .frameBytes = 500'000, .fragmentFrames = 8};

using benchsupport::fixedCluster;
using benchsupport::fixedIdentity;
using benchsupport::must;

// A 10 s segment file as the recorder writes it: 90 kHz video, a keyframe
// every 2 s.
fmp4::Bytes segmentFile(const camera& cam, std::span<const uint8_t> noise) {
  const fmp4::Bytes sps = {0x67, 0x64, 0x00, 0x0c, 0xac, 0xb2, 0x02, 0x83, 0x3f, 0x3e, 0x02, 0x20,
                           0x00, 0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x06, 0x41, 0xe2, 0x85, 0x49};
  const fmp4::Bytes pps = {0x68, 0xeb, 0xcc, 0xb2, 0x2c};
  fmp4::Init init;
  init.tracks.push_back(must(fmp4::NewVideoTrack(1, 90000, fmp4::H264{sps, pps})));
  fmp4::Bytes out;
  must(fmp4::WriteInit(init, out));
  const size_t frameBytes = cam.frameBytes;
  fmp4::Bytes idr(noise.begin(), noise.begin() + long(frameBytes)), p = idr;
  idr[0] = 0x65;
  p[0] = 0x41;
  // Each frame one NAL unit, written with its length prefix.
  const std::span<const uint8_t> idrNal[] = {std::span(idr).first(frameBytes - 4)};
  const std::span<const uint8_t> pNal[] = {std::span(p).first(frameBytes - 4)};
  out.reserve(out.size() + 250 * (frameBytes + 16));
  for (int frame = 0; frame < 250;) {
    fmp4::Fragment f{.seq = uint32_t(frame / cam.fragmentFrames + 1)};
    fmp4::TrackFragment tf{.track_id = 1, .base_time = uint64_t(frame) * 3600};
    for (int end = std::min(250, frame + cam.fragmentFrames); frame < end; ++frame) {
      const bool key = frame % 50 == 0;
      tf.samples.push_back({.duration = 3600, .non_sync = !key, .nal_units = key ? idrNal : pNal});
    }
    f.trafs.push_back(std::move(tf));
    fmp4::WriteFragment(f, out);
  }
  return out;
}

double seconds(timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }
double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}
double userSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return seconds(u.ru_utime);
}

// "VmRSS" or "VmHWM" (the peak since the last resetPeak).
int64_t statusKiB(std::string_view key = "VmRSS") {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with(key) && line[key.size()] == ':') return std::stoll(line.substr(6));
  }
  return 0;
}
int64_t rssKiB() { return statusKiB(); }
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct bench {
  net::Runtime rt{4};
  fs::path root = fs::temp_directory_path() / fmt::format("archive-bench-{}", ::getpid());
  UUID id = UUID::New(), cam = UUID::New();
  std::shared_ptr<storage::Pool> pool;
  std::unique_ptr<storage::Storage> store;
  storage::LocalFileStore files{log::Logger()};
  fixedCluster cls{id};
  fixedIdentity identity;
  std::unique_ptr<http::Client> client;
  std::unique_ptr<internalPeers> peers;
  std::unique_ptr<byteRateLimiter> limiter;
  Channel<bool> slot{1};
  std::shared_ptr<exportHandlers> exp = std::make_shared<exportHandlers>();
  std::shared_ptr<playbackHandlers> play;
  std::unique_ptr<http::Server> srv;
  std::string url;
  std::vector<std::string> paths;

  explicit bench(const camera& kind) {
    fs::create_directories(root / "media");
    pool = must(storage::NewDB(root / "nvr.db"));
    must(storage::Migrate(Context(), *pool));
    store = storage::New(pool);
    files.SetPaths({(root / "media").string()});
    client = std::make_unique<http::Client>(rt, internalClientOptions());
    peers = std::make_unique<internalPeers>(cls, id, identity, *client);
    models::Camera c{.ID = cam, .Name = "cam", .Enabled = true};
    must(store->CreateCamera(Context(), c));

    std::vector<uint8_t> noise(kind.frameBytes);
    std::mt19937 rng(1);
    for (uint8_t& b : noise) b = uint8_t(rng());
    const fmp4::Bytes file = segmentFile(kind, noise);
    for (int i = 0; i < kind.segments; ++i) {
      Time t = kStart + i * kSegment;
      Segment s{.ID = i + 1,
                .CameraID = cam,
                .StartTime = t,
                .EndTime = t + kSegment,
                .StorageKey = models::BuildSegmentKey(cam, t),
                .FileSize = int64_t(file.size()),
                .StoragePath = (root / "media").string()};
      fs::path p = root / "media" / s.StorageKey;
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary)
          .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
      paths.push_back(p.string());
      must(store->CreateSegment(Context(), s));
    }

    exp->nodeID = id;
    exp->segments = store.get();
    exp->peers = peers.get();
    exp->cameras = store.get();
    exp->cameraGroups = store.get();
    exp->files = &files;
    exp->slot = &slot;
    handlers h;
    h.store = store.get();
    h.fileStore = &files;
    play = newPlaybackHandlers(h);
    auto mux = std::make_shared<http::Mux>();
    mux->Handle("GET /export",
                [e = exp](http::ResponseWriter& w, http::Request& r) { e->streamExport(w, r); });
    mux->Handle("GET /play/{id}",
                [p = play](http::ResponseWriter& w, http::Request& r) { p->playbackMSE(w, r); });
    srv = std::make_unique<http::Server>(
        rt, http::ServerOptions{.addr = "127.0.0.1:0",
                                .handler = [mux](http::ResponseWriter& w, http::Request& r) {
                                  mux->ServeHTTP(w, r);
                                }});
    must(srv->Start());
    url = fmt::format("http://127.0.0.1:{}", srv->WaitBound(5s).value_or(0));
  }
  ~bench() {
    srv->Stop();
    rt.Stop();
    fs::remove_all(root);
  }

  std::string exportURL(std::chrono::seconds span = 1h) const {
    return fmt::format("{}/export?camera_id={}&from={}&to={}", url, cam.String(),
                       FormatRFC3339(kStart), FormatRFC3339(kStart + span));
  }
};

bench& shared() {
  static bench b(kHour);
  return b;
}
bench& highBitrate() {
  static bench b(kHighBitrate);
  return b;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen");
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The whole hour through HTTP into curl, unlimited: the node's CPU.
void BM_ExportHourUnlimited(benchmark::State& state) {
  bench& b = shared();
  b.exp->limiter = nullptr;
  for (auto _ : state) {
    double cpu0 = cpuSeconds(RUSAGE_SELF), user0 = userSeconds(RUSAGE_SELF);
    auto t0 = std::chrono::steady_clock::now();
    std::string bytes =
        run(fmt::format("curl -s -o /dev/null -w '%{{size_download}}' '{}'", b.exportURL()));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["node_cpu_s"] = cpuSeconds(RUSAGE_SELF) - cpu0;
    state.counters["node_user_s"] = userSeconds(RUSAGE_SELF) - user0;
    state.counters["MB_per_s"] = std::stod(bytes) / wall / 1e6;
    state.counters["bytes"] = std::stod(bytes);
  }
}
BENCHMARK(BM_ExportHourUnlimited)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

// ffmpeg's concat demuxer copying the same files into one fragmented MP4.
void BM_FfmpegConcatCopy(benchmark::State& state) {
  bench& b = shared();
  fs::path list = b.root / "list.txt";
  {
    std::ofstream f(list);
    for (const std::string& p : b.paths) f << "file '" << p << "'\n";
  }
  for (auto _ : state) {
    double cpu0 = cpuSeconds(RUSAGE_CHILDREN), user0 = userSeconds(RUSAGE_CHILDREN);
    run(
        fmt::format("ffmpeg -v error -y -f concat -safe 0 -i '{}' -c copy -movflags "
                    "frag_keyframe+empty_moov -f mp4 /dev/null",
                    list.string()));
    state.counters["ffmpeg_cpu_s"] = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
    state.counters["ffmpeg_user_s"] = userSeconds(RUSAGE_CHILDREN) - user0;
  }
}
BENCHMARK(BM_FfmpegConcatCopy)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

// 60 s of an export at the cap: the rate reached against the cap.
void BM_ExportRateCap(benchmark::State& state) {
  bench& b = shared();
  const int64_t mbps = state.range(0);
  b.limiter = newExportLimiter(mbps);
  b.exp->limiter = b.limiter.get();
  for (auto _ : state) {
    std::string out = run(fmt::format(
        "curl -s -o /dev/null --max-time 60 -w '%{{size_download}} %{{time_total}}' '{}'",
        b.exportURL()));
    double bytes = 0, secs = 1;
    std::sscanf(out.c_str(), "%lf %lf", &bytes, &secs);
    const double rate = bytes / secs, cap = double(mbps) * 1048576;
    state.counters["MiB_per_s"] = rate / 1048576;
    state.counters["of_cap_pct"] = 100 * rate / cap;
  }
  // Wait for the aborted export to give the slot back.
  while (b.exp->slot->TrySend(true) != ChanStatus::Ok) std::this_thread::sleep_for(10ms);
  (void)b.exp->slot->TryRecv();
  b.exp->limiter = nullptr;
}
BENCHMARK(BM_ExportRateCap)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// 50 sockets playing from the start of the hour for 30 s; the clients read
// in this process too, so the CPU is an upper bound for the node.
void BM_Playback50Sockets(benchmark::State& state) {
  bench& b = shared();
  constexpr int kSockets = 50;
  for (auto _ : state) {
    const int64_t rss0 = rssKiB();
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    std::atomic<int64_t> bytes = 0;
    std::vector<std::shared_ptr<ws::Conn>> conns;
    std::vector<std::thread> readers;
    const std::string wsURL = fmt::format("ws://{}/play/{}", b.url.substr(7), b.cam.String());
    for (int i = 0; i < kSockets; ++i) {
      auto c = must(ws::Dial(b.rt, Context(), wsURL, http::Headers{}));
      must(c->WriteText(fmt::format(R"({{"action":"start","from":"{}"}})", FormatRFC3339(kStart))));
      conns.push_back(c);
      readers.emplace_back([c, &bytes] {
        while (auto m = c->Read()) bytes += int64_t(m->data.size());
      });
    }
    std::this_thread::sleep_for(30s);
    const int64_t rss1 = rssKiB();
    state.counters["cpu_s_per_30s"] = cpuSeconds(RUSAGE_SELF) - cpu0;
    state.counters["rss_KiB_per_socket"] = double(rss1 - rss0) / kSockets;
    state.counters["MB_sent"] = double(bytes) / 1e6;
    for (auto& c : conns) c->Close();
    for (auto& t : readers) t.join();
  }
}
BENCHMARK(BM_Playback50Sockets)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// 24 sockets each playing the 100 Mbit/s camera's 20 s to their end;
// each reader drops what it reads. Peak RSS above the process before.
void BM_Playback24SocketsAt100Mbps(benchmark::State& state) {
  bench& b = highBitrate();
  constexpr int kSockets = 24;
  for (auto _ : state) {
    const int64_t rss0 = rssKiB();
    resetPeak();
    std::atomic<int64_t> bytes = 0;
    std::vector<std::thread> readers;
    const std::string wsURL = fmt::format("ws://{}/play/{}", b.url.substr(7), b.cam.String());
    for (int i = 0; i < kSockets; ++i) {
      auto c = must(ws::Dial(b.rt, Context(), wsURL, http::Headers{}, {.read_limit = 64 << 20}));
      must(c->WriteText(fmt::format(R"({{"action":"start","from":"{}"}})", FormatRFC3339(kStart))));
      readers.emplace_back([c, &bytes] {
        while (auto m = c->Read()) {
          bytes += int64_t(m->data.size());
          if (m->data.find(R"("event")") != std::string::npos) break;
        }
        c->Close();
      });
    }
    for (auto& t : readers) t.join();
    state.counters["MB_sent"] = double(bytes) / 1e6;
    state.counters["peak_rss_MiB_above_idle"] = double(statusKiB("VmHWM") - rss0) / 1024;
    state.counters["peak_rss_MiB_per_socket"] = double(statusKiB("VmHWM") - rss0) / 1024 / kSockets;
  }
}
BENCHMARK(BM_Playback24SocketsAt100Mbps)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// 20 s of the 100 Mbit/s camera exported, unlimited, into curl.
void BM_Export20sAt100Mbps(benchmark::State& state) {
  bench& b = highBitrate();
  b.exp->limiter = nullptr;
  for (auto _ : state) {
    const int64_t rss0 = rssKiB();
    resetPeak();
    std::string bytes = run(fmt::format("curl -s -o /dev/null -w '%{{size_download}}' '{}'",
                                        b.exportURL(2 * kSegment)));
    state.counters["MB_sent"] = std::stod(bytes) / 1e6;
    state.counters["peak_rss_MiB_above_idle"] = double(statusKiB("VmHWM") - rss0) / 1024;
  }
}
BENCHMARK(BM_Export20sAt100Mbps)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace nvr::api

BENCHMARK_MAIN();
