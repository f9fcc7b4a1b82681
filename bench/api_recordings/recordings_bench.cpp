// Cluster-wide recording queries against one node alone: three nodes on
// loopback, each holding every third hour of 30 days of 10-second segments
// of one camera, asked through the entry node (a 24-hour timeline, an hour's
// listing), against one node that holds all 30 days and has no peers. Then a
// 64 MiB segment file fetched from its holder directly and through the entry
// node's segment proxy (throughput, and the process's RSS before and after).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "bench/support/api_fixtures.h"
#include "server/internal/api/recordings/recording_endpoints.h"
#include "server/internal/storage/migrate.h"
#include "server/internal/storage/store.h"
#include "server/platform/http/mux.h"
#include "server/platform/http/server.h"

namespace nvr::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using models::Segment;
using models::UUID;

// Midnight UTC, so hour numbers counted from here line up with clock hours.
const Time kStart = *ParseTime("2025-01-01T00:00:00Z");
// At 360 segments an hour this makes 30 * 24 * 360 = 259,200 rows on the lone node and 86,400 on
// each of the three.
constexpr int kDays = 30;
constexpr auto kSegment = 10s;
constexpr int64_t kFileBytes = 64 << 20;

using benchsupport::fixedCluster;
using benchsupport::fixedIdentity;
using benchsupport::must;

// One complete node inside this process, with its own directory, SQLite database, handlers and
// HTTP server. The handlers keep raw pointers to store, files and peers, so those members must
// outlive the server; it is declared after them and is therefore destroyed before them.
struct node {
  UUID id = UUID::New();
  fs::path dir;
  std::shared_ptr<storage::Pool> pool;
  std::unique_ptr<storage::Storage> store;
  storage::LocalFileStore files{log::Logger()};
  fixedCluster cluster{id};
  fixedIdentity identity;
  std::unique_ptr<http::Client> client;
  std::unique_ptr<internalPeers> peers;
  std::shared_ptr<recordingHandlers> rec = std::make_shared<recordingHandlers>();
  std::unique_ptr<http::Server> srv;
  std::string url;

  node(net::Runtime& rt, const fs::path& root, std::string name) : dir(root / name) {
    fs::create_directories(dir / "media");
    pool = must(storage::NewDB(dir / "nvr.db"));
    // The schema has to exist before the store is used or insert writes its rows.
    must(storage::Migrate(Context(), *pool));
    store = storage::New(pool);
    files.SetPaths({(dir / "media").string()});
    client = std::make_unique<http::Client>(rt, internalClientOptions());
    peers = std::make_unique<internalPeers>(cluster, id, identity, *client);
    rec->nodeID = id;
    rec->segments = store.get();
    rec->files = &files;
    rec->cameraGroups = store.get();
    rec->peers = peers.get();
    auto mux = std::make_shared<http::Mux>();
    // Binds a handler method to a pattern. The stored callback holds its own shared_ptr to the
    // handlers and a copy of the method pointer, so it does not depend on this constructor's
    // locals.
    auto route = [&](const char* pattern,
                     void (recordingHandlers::*m)(http::ResponseWriter&, http::Request&) const) {
      mux->Handle(pattern,
                  [r = rec, m](http::ResponseWriter& w, http::Request& q) { ((*r).*m)(w, q); });
    };
    route("GET /internal/segments", &recordingHandlers::internalListSegments);
    route("GET /internal/segments/{segmentId}/file", &recordingHandlers::internalServeSegment);
    route("GET /internal/timeline", &recordingHandlers::internalTimeline);
    route("GET /internal/recording-range", &recordingHandlers::internalRecordingRange);
    // BM_Download's proxied form enters here on the entry node; its direct form uses the internal
    // file route on the holder.
    route("GET /client-api/segments/{segmentId}/file", &recordingHandlers::serveSegment);
    srv = std::make_unique<http::Server>(
        rt, http::ServerOptions{.addr = "127.0.0.1:0",
                                .handler = [mux](http::ResponseWriter& w, http::Request& r) {
                                  mux->ServeHTTP(w, r);
                                }});
    must(srv->Start());
    // The port is known only once the server is bound. This address is later given to the other
    // nodes as the member's APIAddress.
    url = fmt::format("http://127.0.0.1:{}", srv->WaitBound(5s).value_or(0));
  }
  // Stops serving while the members that the handlers point to still exist.
  ~node() { srv->Stop(); }

  // Rows of one camera in one transaction.
  void insert(const UUID& cam, const std::vector<Time>& starts, int64_t firstID) {
    // A single transaction spares SQLite a commit per row, which would dominate the seeding time.
    auto tx = must(pool->Begin(Context()));
    // IDs are unique only within one database: all nodes are seeded from 1, so the same number
    // names different segments on different nodes.
    int64_t id = firstID;
    for (Time t : starts) {
      // Only rows are written, with a nominal size of 1000 and no media file behind them. That is
      // enough for timelines and listings, which is what these rows are for.
      must(tx->Exec(Context(),
                    "INSERT INTO segments (id, camera_id, start_time, end_time, storage_key, "
                    "file_size, storage_path) VALUES (?, ?, ?, ?, ?, ?, ?)",
                    {id++, cam.String(), storage::formatTime(t), storage::formatTime(t + kSegment),
                     models::BuildSegmentKey(cam, t), int64_t(1000), (dir / "media").string()}));
    }
    must(tx->Commit());
  }
};

// Builds the three nodes and the lone one, in an order that matters: servers first, since their
// addresses go into the member lists, then the camera, the rows, the membership and the large
// file.
struct cluster {
  net::Runtime rt{4};
  // The process ID keeps simultaneous runs out of each other's directories.
  fs::path root = fs::temp_directory_path() / fmt::format("recordings-bench-{}", ::getpid());
  UUID cam = UUID::New();
  std::unique_ptr<node> nodes[3];
  std::unique_ptr<node> solo;
  // Above the highest seeded ID, 259,200, so the large file's row cannot collide with a seeded
  // one.
  int64_t fileID = 1'000'000;

  cluster() {
    for (int i = 0; i < 3; ++i) nodes[i] = std::make_unique<node>(rt, root, fmt::format("n{}", i));
    solo = std::make_unique<node>(rt, root, "solo");
    // The databases are separate, so the camera is created in all four under the same ID.
    for (node* n : {nodes[0].get(), nodes[1].get(), nodes[2].get(), solo.get()}) {
      models::Camera c{.ID = cam, .Name = "cam", .Enabled = true};
      must(n->store->CreateCamera(Context(), c));
    }
    std::vector<Time> all, part[3];
    for (int64_t i = 0; i < int64_t(kDays) * 24 * 360; ++i) {
      Time t = kStart + i * kSegment;
      all.push_back(t);
      // i / 360 is the hour since kStart. Segment 725 is in hour 2 and goes to node 2; segment
      // 1080 opens hour 3 and goes back to node 0.
      part[(i / 360) % 3].push_back(t);  // every third hour on each node
    }
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) nodes[i]->insert(cam, part[i], 1);
    solo->insert(cam, all, 1);
    std::printf("seeded %zu segments (and again on the lone node) in %.1f s\n", all.size(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    std::vector<models::Node> members;
    for (auto& n : nodes) members.push_back({.ID = n->id, .APIAddress = n->url});
    // Every member list includes the node itself. The lone node's list below holds nothing else,
    // so it has no peer to ask.
    for (auto& n : nodes) n->cluster.members = members;
    solo->cluster.members = {{.ID = solo->id, .APIAddress = solo->url}};

    // The big file on node 1.
    Segment big{.ID = fileID,
                .CameraID = cam,
                .StartTime = kStart - 1h,
                .EndTime = kStart - 1h + kSegment,
                .StorageKey = models::BuildSegmentKey(cam, kStart - 1h),
                .FileSize = kFileBytes,
                .StoragePath = (nodes[1]->dir / "media").string()};
    // The path joins the row's StoragePath and StorageKey, so the row points at this file. Its
    // start, an hour before kStart, keeps it out of the day and hour queried below.
    fs::path p = nodes[1]->dir / "media" / big.StorageKey;
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    std::string chunk(1 << 20, 'x');
    // 64 chunks of 1 MiB give exactly kFileBytes, the length BM_Download checks for.
    for (int64_t i = 0; i < kFileBytes / int64_t(chunk.size()); ++i) f << chunk;
    // Closing flushes the last bytes, so the file is complete before its row is created.
    f.close();
    must(nodes[1]->store->CreateSegment(Context(), big));
  }
  // Members are destroyed only after this body, so the nodes are reset by hand: their servers must
  // stop before the runtime does and before their files are deleted.
  ~cluster() {
    for (auto& n : nodes) n.reset();
    solo.reset();
    rt.Stop();
    fs::remove_all(root);
  }
};

// Built on first use and kept until exit, so the benchmarks share one seeding. Whichever calls it
// first should do so outside its timed loop.
cluster& shared() {
  static cluster c;
  return c;
}

// Argument 0 selects the lone node, 1 the entry node of the cluster.
node& entryOf(benchmark::State& state) {
  return state.range(0) == 0 ? *shared().solo : *shared().nodes[0];
}

// p50 and p99 of the iterations, in milliseconds, as counters.
class latencies {
 public:
  void time(auto&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    ms_.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  void report(benchmark::State& state) {
    // Without samples, size() - 1 would wrap around and the indexing would run past the end.
    if (ms_.empty()) return;
    std::ranges::sort(ms_);
    state.counters["p50_ms"] = ms_[ms_.size() / 2];
    // With 300 samples p50 is index 150 and p99 is index 297; the min keeps the index within the
    // vector.
    state.counters["p99_ms"] = ms_[std::min(ms_.size() - 1, ms_.size() * 99 / 100)];
  }

 private:
  std::vector<double> ms_;
};

// Day 15, so both forms read the same stretch.
const Time kDay = kStart + 24h * 15;

// The 24 hours are spread evenly, eight to a node, so the entry node holds only a third of the
// answer itself.
void BM_Timeline24h(benchmark::State& state) {
  node& n = entryOf(state);
  size_t spans = 0;
  latencies lat;
  for (auto _ : state) {
    lat.time([&] {
      auto got = n.rec->clusterTimeline(Context(), kDay, kDay + 24h, shared().cam, kTimelineGap);
      // A partial answer counts as a failure, since leaving out a peer would make the query look
      // faster than it is.
      if (!got || got->partial) state.SkipWithError("timeline failed or partial");
      spans = got ? got->value.size() : 0;
    });
  }
  state.counters["spans"] = double(spans);
  lat.report(state);
}
// The fixed iteration count gives both forms the same number of samples, so their percentiles are
// taken at the same index.
BENCHMARK(BM_Timeline24h)
    ->ArgName("cluster")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300);

void BM_ListHour(benchmark::State& state) {
  node& n = entryOf(state);
  size_t count = 0;
  latencies lat;
  for (auto _ : state) {
    lat.time([&] {
      // This is hour 15 * 24 + 1 = 361 since kStart, and 361 % 3 = 1: node 1 holds it. The entry
      // node, node 0, has none of its rows and depends on a peer for them.
      auto got = n.rec->clusterListSegments(Context(), kDay + 1h, kDay + 2h, shared().cam);
      if (got.partial) state.SkipWithError("listing partial");
      count = got.value.size();
    });
  }
  state.counters["segments"] = double(count);
  lat.report(state);
}
BENCHMARK(BM_ListHour)
    ->ArgName("cluster")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300);

// One peer's part of it: the hour's holder asked over HTTP, decoded.
void BM_PeerListHour(benchmark::State& state) {
  cluster& c = shared();
  // The same arithmetic as the seeding: hour 361 belongs to node 1.
  node& holder = *c.nodes[size_t((15 * 24 + 1) % 3)];
  latencies lat;
  for (auto _ : state) {
    lat.time([&] {
      auto got =
          c.nodes[0]->rec->fetchPeerSegments(Context(), holder.url, kDay + 1h, 0, c.cam, kDay + 2h);
      // An hour of 10-second segments is 360 rows; any other count means the peer's answer is
      // incomplete or wrong.
      if (!got || got->size() != 360) state.SkipWithError("peer listing failed");
    });
  }
  lat.report(state);
}
BENCHMARK(BM_PeerListHour)->Unit(benchmark::kMillisecond)->Iterations(300);

// Reads Linux's /proc. stol skips the blanks after the six-character label and stops at the unit.
// Returns -1 if the line is not found.
long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Reads the whole body and throws it away.
void BM_Download(benchmark::State& state) {
  cluster& c = shared();
  bool proxied = state.range(0) == 1;
  // The proxied form names the holder in the node parameter, because the file exists only on node
  // 1 while the request goes to node 0.
  std::string url = proxied
                        ? fmt::format("{}/client-api/segments/{}/file?node={}", c.nodes[0]->url,
                                      c.fileID, c.nodes[1]->id.String())
                        : fmt::format("{}/internal/segments/{}/file", c.nodes[1]->url, c.fileID);
  http::Client client(c.rt, internalClientOptions());
  // Taken before the read buffer is allocated, so its 256 KiB can count as growth. Client, entry
  // node and holder share this process, so the figure covers all of them.
  long before = rssKiB();
  std::vector<std::byte> buf(256 << 10);
  for (auto _ : state) {
    http::ClientRequest req{.url = url};
    req.headers.Set("X-Cluster-Secret", "bench-secret");
    auto resp = client.Do(Context(), std::move(req));
    if (!resp || resp->StatusCode() != 200) {
      state.SkipWithError("download failed");
      break;
    }
    int64_t total = 0;
    for (;;) {
      auto n = resp->Body().Read(buf);
      // A read error and the end of the body both leave the loop; the comparison with kFileBytes
      // afterwards tells a cut-off transfer from a whole one.
      if (!n || *n == 0) break;
      total += int64_t(*n);
    }
    if (total != kFileBytes) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFileBytes);
  state.counters["rss_growth_KiB"] = double(rssKiB() - before);
}
// Wall-clock time: the copy runs on other threads, so this thread's CPU time
// would overstate the rate.
BENCHMARK(BM_Download)
    ->ArgName("proxied")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nvr::api

BENCHMARK_MAIN();
