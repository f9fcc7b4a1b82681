// Analyzer results through the node's result handler: an analyzer in this
// process sends verdicts on a real session; each is turned into a vision
// event and stored in a WAL-mode database file (the push and the incident
// engine are no-ops here). Reports results per second and the 99th
// percentile of the handler's time per result. The node must keep up with
// 500 results/s (10 rules x 256 camera jobs every 5 s).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/support/store_fixture.h"
#include "server/internal/storage/storage.h"
#include "server/internal/vision/fake_analyzer_testing.h"
#include "server/internal/vision/manager.h"
#include "server/internal/vision/results.h"

namespace {

namespace fs = std::filesystem;
namespace v1 = ::vision::v1;
using nvr::Context;
using nvr::models::UUID;
using nvr::vision::testing::FakeAnalyzer;

// Also the number of manager jobs, since the rig gives each camera a job of its own.
constexpr int kCameras = 256;

// Holds both ends of the session: the fake analyzer that sends results and the manager whose
// thread receives them. The result callback and the benchmark share durations and handled, both
// guarded by mu.
struct Rig : nvr::benchsupport::MigratedStore {
  Rig() : MigratedStore("vision-bench") {
    for (int i = 0; i < kCameras; ++i) cameras.push_back(UUID::New().String());
    // The given callback looks mgr up when it is called, so the handler can be built before the
    // manager that feeds it.
    handler = nvr::vision::NewResultHandler(
        UUID::New(), nvr::log::Logger(),
        {.store = [this](const Context& c,
                         nvr::models::VisionEvent& e) { return store->InsertVisionEvent(c, e); },
         .broadcast = [](const nvr::models::VisionEvent&) {},
         .ingest = [](const Context&, const nvr::models::VisionEvent&) {},
         .given = [this](const std::string& job) { return mgr->GivenCameras(job); }});
    mgr = std::make_unique<nvr::vision::Manager>(
        analyzer.Addr(), nvr::log::Logger(), [this](const v1::Result& r) {
          auto start = std::chrono::steady_clock::now();
          handler(r);
          // Taken before the lock, so waiting for mu doesn't count as handler time.
          auto took = std::chrono::steady_clock::now() - start;
          std::lock_guard lock(mu);
          durations.push_back(took);
          ++handled;
        });
    for (const std::string& cam : cameras) {
      // The job ID must match the one result() puts in its messages.
      mgr->Upsert({.ID = "cam-" + cam, .Sources = {{.CameraID = cam}}, .IntervalSec = 5});
    }
    loop = std::thread([this] { mgr->Run(ctx); });
    // Results go out over this session, so the rig isn't ready until it is open.
    nvr::vision::testing::Eventually([this] { return analyzer.OpenSessions() == 1; });
  }
  ~Rig() {
    // Cancel comes first: the join waits for Run to return, and Run is given this context.
    ctx.Cancel();
    loop.join();
  }

  // The n-th message, fixed by n apart from the random camera IDs: n = 300 gives camera 44 (300 %
  // 256), severity 0 and, as a multiple of 50, the danger verdict. A batch of 500 holds 10 of
  // those.
  v1::AnalyzerMessage result(int n) const {
    v1::AnalyzerMessage m;
    v1::Result* r = m.mutable_result();
    const std::string& cam = cameras[n % kCameras];
    r->set_job_id("cam-" + cam);
    r->set_at_unix_ms(1'700'000'000'000 + n);
    r->add_camera_ids(cam);
    r->set_severity(n % 10);
    r->set_verdict(
        n % 50 == 0
            ? R"({"danger":true,"category":"огонь","camera":"hall","reason":"пламя у входа"})"
            : R"({"danger":false,"category":"нет","camera":"","reason":"всё спокойно"})");
    return m;
  }

  std::vector<std::string> cameras;
  nvr::vision::ResultHandler handler;
  FakeAnalyzer analyzer;
  std::unique_ptr<nvr::vision::Manager> mgr;
  Context ctx = Context().WithCancel();
  // Started in the constructor's body, when the members declared below it are initialized too.
  std::thread loop;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::duration> durations;
  int64_t handled = 0;
};

void BM_ResultsThroughHandler(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles on an
  // iteration count; the store and the session are set up once.
  static Rig rig;
  const int batch = int(state.range(0));
  int n = 0;
  {
    std::lock_guard lock(rig.mu);
    // Only durations starts afresh; handled keeps growing across calls.
    rig.durations.clear();
  }
  for (auto _ : state) {
    int64_t want;
    {
      std::lock_guard lock(rig.mu);
      // Read before sending, as results are counted while the batch is still going out. With 1000
      // handled so far and a batch of 500, the wait ends at 1500.
      want = rig.handled + batch;
    }
    for (int i = 0; i < batch; ++i) rig.analyzer.Send(rig.result(n++));
    nvr::vision::testing::Eventually([&] {
      std::lock_guard lock(rig.mu);
      return rig.handled >= want;
    });
  }
  std::vector<std::chrono::steady_clock::duration> d;
  {
    std::lock_guard lock(rig.mu);
    d = rig.durations;
  }
  std::sort(d.begin(), d.end());
  auto us = [](std::chrono::steady_clock::duration x) {
    return std::chrono::duration<double, std::micro>(x).count();
  };
  state.counters["results_per_s"] =
      benchmark::Counter(double(state.iterations()) * batch, benchmark::Counter::kIsRate);
  if (!d.empty()) {
    state.counters["p50_us"] = us(d[d.size() / 2]);
    // With 500 durations this is index 495 of the sorted list, and the median above is index 250.
    state.counters["p99_us"] = us(d[d.size() * 99 / 100]);
    state.counters["max_us"] = us(d.back());
  }
}
// One iteration is 500 results, so a time under 1000 ms meets the target rate.
BENCHMARK(BM_ResultsThroughHandler)->Arg(500)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
