// A peer's flood of incidents all opened within one second, stored and
// applied one at a time as the gossip node does (the check for a later event
// about the same incident, then the rule), on a database file in WAL mode.
// The time per incident stays the same however many there are: the check
// reads the events of one incident only.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "bench/support/store_fixture.h"
#include "server/internal/cluster/apply.h"
#include "server/internal/storage/storage.h"

namespace {

namespace fs = std::filesystem;
using nvr::Context;
using nvr::models::ClusterEvent;
using nvr::models::UUID;

// At 16 KiB of snapshot text per incident, a check that read other incidents' payloads too would
// show up clearly in the time.
constexpr size_t kMediaBytes = 16 << 10;

// Accepts every scheduling call and does nothing, so the time measured holds no capture work.
class noCapture final : public nvr::capture::CameraScheduler {
 public:
  nvr::Status PurgeCamera(const UUID&) override { return nvr::Ok(); }
  nvr::Status Start(const Context&, const nvr::models::Camera&) override { return nvr::Ok(); }
  nvr::Status Stop(const UUID&) override { return nvr::Ok(); }
};

struct Node : nvr::benchsupport::MigratedStore {
  Node() : MigratedStore("apply-bench") {}
};

// Builds n incidents, each with its own ID, that share one origin and one media string. Times
// start on a whole second and step by 300 µs: with n = 3000 the last is at 2999 * 300 = 899,700
// µs, still inside that second. Beyond 3334 incidents the flood would spill into the next one.
std::vector<ClusterEvent> flood(int n) {
  const UUID origin = UUID::New();
  const nvr::Time second = std::chrono::floor<std::chrono::seconds>(nvr::Time::clock::now());
  const std::string media = fmt::format(R"({{"snapshot":"{}"}})", std::string(kMediaBytes, 'x'));
  std::vector<ClusterEvent> events;
  for (int i = 0; i < n; ++i) {
    const nvr::Time at = second + std::chrono::microseconds(i * 300);
    nvr::models::Incident inc{.ID = UUID::New(),
                              .Source = "vision",
                              .Type = "danger",
                              .Level = "warning",
                              .Title = "person in zone",
                              .Status = "open",
                              .EventTime = at,
                              .Media = {media},
                              .OriginNode = origin,
                              .CreatedAt = at,
                              .UpdatedAt = at};
    events.push_back(
        ClusterEvent{.Seq = i + 1,
                     .EventType = std::string(nvr::models::kEventIncidentOpened),
                     .Payload = nvr::models::Json(nvr::models::IncidentPayload{inc}).dump(),
                     .NodeOrigin = origin,
                     .CreatedAt = at});
  }
  return events;
}

void BM_ApplyIncidentsOfOneSecond(benchmark::State& state) {
  const int n = int(state.range(0));
  // Built once, outside the timed loop, and replayed in every iteration; that is why each
  // iteration needs a new store, where none of these events is present yet.
  const std::vector<ClusterEvent> events = flood(n);
  noCapture capture;
  nvr::log::Logger log;
  nvr::log::Throttle throttle;
  for (auto _ : state) {
    state.PauseTiming();
    auto node = std::make_unique<Node>();
    // The target refers to this iteration's store, so it is made anew with the node and must not
    // be used after the reset below.
    nvr::cluster::ApplyTarget target{*node->store, capture, log, throttle};
    state.ResumeTiming();
    for (const ClusterEvent& ev : events) {
      auto added = node->store->AppendRemoteEvent(Context(), ev);
      auto superseded = nvr::cluster::Superseded(Context(), *node->store, ev);
      // No two events concern the same incident, so each must be newly added and none superseded.
      // Any other answer ends the run with an error, since the timing would then cover different
      // work.
      if (!added || !*added || !superseded || *superseded) {
        state.SkipWithError("event not taken");
        return;
      }
      (void)nvr::cluster::ApplyEvent(Context(), target, ev);
    }
    state.PauseTiming();
    node.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetComplexityN(n);
}
// Sizes double from step to step so that the linear fit shows whether the cost per incident stays
// constant.
BENCHMARK(BM_ApplyIncidentsOfOneSecond)
    ->Arg(750)
    ->Arg(1500)
    ->Arg(3000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
