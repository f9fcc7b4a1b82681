// Event-log append and list throughput and GetConfig latency on a database
// file in WAL mode, through the store as the node uses it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "bench/support/store_fixture.h"
#include "server/internal/storage/storage.h"

namespace {

namespace fs = std::filesystem;
using nvr::Context;
using nvr::models::ClusterEvent;
using nvr::models::UUID;

// Every benchmark here works on this one store. The "retention" value is written before any of
// them runs, so BM_GetConfig finds its key, and a failed write throws instead of letting the run
// go on.
struct Shared : nvr::benchsupport::MigratedStore {
  Shared() : MigratedStore("eventlog-bench") {
    if (auto s = store->SetConfig(Context(), "retention",
                                  R"({"retention_days":30,"min_free_percent":10})");
        !s) {
      throw std::runtime_error(s.error().Message());
    }
  }
};

// The static is built on the first call, and threads arriving together wait for that one
// construction. Rows appended by one benchmark stay in the database for the next.
Shared& shared() {
  static Shared s;
  return s;
}

// A camera_updated payload of typical size.
const std::string kPayload = std::string(R"({"camera":{"id":"4f9c2d8e-1b7a-4e3f-9c6d-2a8b5e7f1c3d",)") +
                             R"("name":"entrance","ip_address":"10.0.0.5","streams":[{"id":1,)" +
                             R"("url":"rtsp://10.0.0.5/main","role":"main"}]}})";

ClusterEvent newEvent(const UUID& origin) {
  return ClusterEvent{.EventType = "camera_updated",
                      .Payload = kPayload,
                      .NodeOrigin = origin,
                      .CreatedAt = std::chrono::system_clock::now()};
}

// One local append per transaction; with several threads they queue on the
// write lock like concurrent request handlers.
void BM_AppendEvent(benchmark::State& state) {
  auto& s = shared();
  const UUID origin = UUID::New();
  for (auto _ : state) {
    ClusterEvent ev = newEvent(origin);
    if (auto st = s.store->AppendEvent(Context(), ev); !st) {
      state.SkipWithError(st.error().Message().c_str());
      // SkipWithError only marks the run as failed; the break is what leaves the loop.
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock time counts the wait for the write lock, which CPU time would leave out.
BENCHMARK(BM_AppendEvent)->Threads(1)->Threads(4)->UseRealTime();

void BM_AppendRemoteEvent(benchmark::State& state) {
  auto& s = shared();
  // The library may call this function several times with growing iteration counts. A new origin
  // for each call lets seq start at 1 again without repeating an earlier call's origin and number.
  const UUID origin = UUID::New();
  int64_t seq = 0;
  for (auto _ : state) {
    ClusterEvent ev = newEvent(origin);
    ev.Seq = ++seq;
    if (auto r = s.store->AppendRemoteEvent(Context(), ev); !r || !*r) {
      state.SkipWithError("remote append failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendRemoteEvent)->UseRealTime();

// Pages as a pulling peer reads them.
void BM_ListEventsSince(benchmark::State& state) {
  auto& s = shared();
  const int page = static_cast<int>(state.range(0));
  const UUID origin = UUID::New();
  // Filled before the timed loop, so that even the 1000-event page has enough rows to be full.
  for (int i = 0; i < 5000; ++i) {
    ClusterEvent ev = newEvent(origin);
    (void)s.store->AppendEvent(Context(), ev);
  }
  int64_t events = 0;
  for (auto _ : state) {
    // Reading from 0 each time asks for the first page again, so iterations do equal work.
    auto list = s.store->ListEventsSince(Context(), 0, page);
    if (!list || !*list) {
      state.SkipWithError("list failed");
      break;
    }
    // Counts events, not pages, so the rates for 100 and 1000 compare per event.
    events += static_cast<int64_t>((*list)->size());
  }
  state.SetItemsProcessed(events);
}
BENCHMARK(BM_ListEventsSince)->Arg(100)->Arg(1000)->UseRealTime();

void BM_GetConfig(benchmark::State& state) {
  auto& s = shared();
  for (auto _ : state) {
    auto v = s.store->GetConfig(Context(), "retention");
    if (!v) {
      state.SkipWithError(v.error().Message().c_str());
      break;
    }
    // Keeps the compiler from dropping the otherwise unused value.
    benchmark::DoNotOptimize(*v);
  }
}
BENCHMARK(BM_GetConfig)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
