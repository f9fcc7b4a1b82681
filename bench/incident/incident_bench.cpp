// A burst of 256 cameras going down in one status-watcher tick, then coming
// back, through the incident engine's queue with a real store and the API's
// own delivery (WebSocket hub, event bus into the event log; gossip faked).
// Reports the worker's transitions a second, the drops and the events
// written.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "server/internal/api/http/handlers.h"
#include "server/internal/api/push/event_bus.h"
#include "server/internal/api/push/hub.h"
#include "server/internal/incident/engine.h"
#include "server/internal/storage/migrate.h"
#include "server/internal/storage/storage.h"
#include "test/support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using nvr::Context;
using nvr::models::Camera;
using nvr::models::UUID;

constexpr int kCameras = 256;

class nullGossip final : public nvr::api::gossipSender {
 public:
  nvr::Status Broadcast(const nvr::models::ClusterEvent&) override { return nvr::Ok(); }
};

// A migrated database file in WAL mode.
std::shared_ptr<nvr::storage::Pool> open(const fs::path& path) {
  auto pool = nvr::storage::NewDB(path);
  if (!pool) throw std::runtime_error(pool.error().Message());
  if (auto s = nvr::storage::Migrate(Context(), **pool); !s) {
    throw std::runtime_error(s.error().Message());
  }
  return *pool;
}

struct Node {
  Node() {
    for (int k = 0; k < kCameras; ++k) {
      Camera c{.ID = UUID::New(), .Name = "cam" + std::to_string(k), .Enabled = true};
      if (auto s = store->CreateCamera(Context(), c); !s) {
        throw std::runtime_error(s.error().Message());
      }
      c.AssignedNodeID = nodeID;
      cams.push_back(c);
    }
    h.log = log;
    h.eb = &bus;
    h.appCtx = ctx;
    h.clientWSHub = &hub;
    h.groupMap = &groups;
    engine->SetDeliverFunc([this](const nvr::models::Incident& i, bool isNew) {
      h.deliverIncident(i, isNew);
      delivered.fetch_add(1);
    });
    engine->Start(ctx);
  }
  ~Node() {
    engine->Stop();
    ctx.Cancel();
    store.reset();
    db->Close();
    fs::remove_all(dir);
  }

  int64_t events() {
    auto n = store->MaxLocalID(Context());
    return n ? *n : -1;
  }
  int drops() const {
    int n = 0;
    for (const auto& l : lines->Lines()) n += l.find("queue full, dropping") != std::string::npos;
    return n;
  }
  // One watcher tick: every camera from `from` to `to`, then waits for the
  // worker's deliveries (each transition here delivers once: an incident of
  // its own, the mass incident's insert or update, or a resolution).
  void burst(std::string_view from, std::string_view to) {
    const int64_t want = delivered.load() + kCameras;
    const int dropped = drops();
    for (const Camera& c : cams) engine->EnqueueCameraState(c, from, to, "");
    // A dropped change delivers nothing; give up rather than hang on a miss.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (delivered.load() < want - (drops() - dropped) &&
           std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  fs::path dir = fs::temp_directory_path() / ("incident-bench-" + std::to_string(::getpid()));
  std::shared_ptr<nvr::storage::Pool> db = open(dir / "nvr.db");
  std::unique_ptr<nvr::storage::Storage> store = nvr::storage::New(db);
  UUID nodeID = UUID::New();
  std::vector<Camera> cams;
  std::shared_ptr<nvr::testsupport::LogCapture> lines =
      std::make_shared<nvr::testsupport::LogCapture>();
  nvr::log::Logger log{nvr::log::JsonLines(lines, "bench", nvr::log::Level::Warn)};
  Context ctx = Context::Background().WithCancel();
  nvr::api::wsHub hub{log};
  nvr::api::cameraGroupCache groups{
      [this](const Context& c) { return store->ListAllCameraGroupMemberships(c); }, ctx};
  nullGossip gossip;
  nvr::api::eventBus bus{nodeID, *store, gossip, hub, groups, log};
  nvr::api::handlers h;
  std::unique_ptr<nvr::incident::Engine> engine = nvr::incident::New(*store, 1, log, nodeID);
  std::atomic<int64_t> delivered{0};
};

void BM_DownAndBack(benchmark::State& state) {
  Node n;
  int64_t transitions = 0;
  const int64_t events0 = n.events();
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    n.burst("recording", "offline");
    n.burst("offline", "recording");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    transitions += 2 * kCameras;
  }
  state.counters["transitions_per_s"] = double(transitions) / seconds;
  state.counters["drops"] = n.drops();
  state.counters["events_written"] = double(n.events() - events0);
  state.counters["transitions"] = double(transitions);
}
BENCHMARK(BM_DownAndBack)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
