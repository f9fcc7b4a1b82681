// One compaction pass over a log on a database file in WAL mode: the hourly
// cost when nothing is due (a read of the whole log and a key per event), and
// a pass that deletes all but the newest event of each camera.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "bench/support/store_fixture.h"
#include "server/internal/cluster/compaction.h"
#include "server/internal/storage/storage.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nvr::Context;
using nvr::models::ClusterEvent;
using nvr::models::UUID;

constexpr int kCameras = 1000;

struct Log : nvr::benchsupport::MigratedStore {
  Log(int events, std::chrono::hours age)
      : MigratedStore(fmt::format("compaction-bench-{}", events)) {
    std::vector<UUID> cams(kCameras);
    for (UUID& c : cams) c = UUID::New();
    const UUID origin = UUID::New();
    for (int i = 0; i < events; ++i) {
      // A camera_updated payload of typical size.
      ClusterEvent ev{.Seq = i + 1,
                      .EventType = "camera_updated",
                      .Payload = fmt::format(R"({{"camera":{{"id":"{}","name":"entrance",)"
                                             R"("ip_address":"10.0.0.5","streams":[{{"id":1,)"
                                             R"("url":"rtsp://10.0.0.5/main","role":"main"}}]}}}})",
                                             cams[i % kCameras].String()),
                      .NodeOrigin = origin,
                      .CreatedAt = std::chrono::system_clock::now() - age};
      if (auto r = store->AppendRemoteEvent(Context(), ev); !r) {
        throw std::runtime_error(r.error().Message());
      }
    }
  }
};

// Nothing is due: the superseded events are less than a day old.
void BM_PassNothingDue(benchmark::State& state) {
  Log log(int(state.range(0)), 0h);
  nvr::cluster::Compactor c(*log.store, nvr::log::Logger());
  for (auto _ : state) {
    nvr::cluster::CompactionPass pass = c.Compact(Context());
    if (!pass.status || pass.deleted != 0) state.SkipWithError("unexpected pass");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PassNothingDue)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Every camera updated many times over two days ago: all but the newest go.
void BM_PassDeletingSuperseded(benchmark::State& state) {
  const int events = int(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto log = std::make_unique<Log>(events, 48h);
    nvr::cluster::Compactor c(*log->store, nvr::log::Logger());
    state.ResumeTiming();
    nvr::cluster::CompactionPass pass = c.Compact(Context());
    if (!pass.status || pass.deleted != events - kCameras) state.SkipWithError("unexpected pass");
    state.PauseTiming();
    log.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PassDeletingSuperseded)->Arg(100'000)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
