// Failure detection and dissemination of the gossip membership in the
// simulator (LAN timing, virtual time): the counters are simulated seconds and
// bytes, the benchmark's own time is what the simulation cost.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "server/platform/gossip/sim_cluster.h"

namespace {

using namespace std::chrono_literals;
using nvr::gossip::Bytes;
using nvr::gossip::SimCluster;

double seconds(nvr::gossip::Duration d) { return std::chrono::duration<double>(d).count(); }

// n members that have all seen each other.
std::unique_ptr<SimCluster> converged(int n, uint64_t seed) {
  auto c = std::make_unique<SimCluster>(seed);
  if (!c->Start(n)) throw std::runtime_error("start failed");
  if (!c->Clock().AdvanceUntil([&] { return c->AllSee(size_t(n)); }, 600s, 100ms)) {
    throw std::runtime_error("cluster did not converge");
  }
  c->Clock().Advance(10s);  // let the joins' own broadcasts die out
  return c;
}

// Summed over the iterations, reported as the mean.
void avg(benchmark::State& state, const char* name, double v) {
  auto& c = state.counters[name];
  c = benchmark::Counter(c.value + v, benchmark::Counter::kAvgIterations);
}

void BM_DetectDeadMember(benchmark::State& state) {
  int n = int(state.range(0));
  uint64_t seed = 1;
  for (auto _ : state) {
    auto c = converged(n, seed++);
    size_t victim = size_t(n / 2);
    std::string name = (*c)[victim].name;
    c->Net().SetLoss(double(state.range(1)) / 100);
    c->Crash((*c)[victim]);
    auto start = c->Clock().Now();
    nvr::gossip::Duration first{}, all{};
    bool ok = c->Clock().AdvanceUntil(
        [&] {
          int saw = 0;
          for (size_t i = 0; i < c->Size(); ++i) {
            if (i != victim && (*c)[i].rec.Count('l', name) > 0) ++saw;
          }
          if (saw > 0 && first == nvr::gossip::Duration{}) first = c->Clock().Now() - start;
          return saw == n - 1;
        },
        120s);
    if (!ok) state.SkipWithError("death not detected");
    all = c->Clock().Now() - start;
    avg(state, "first_dead_s", seconds(first));
    avg(state, "all_dead_s", seconds(all));
  }
}
// Arguments: members, packet loss in percent.
BENCHMARK(BM_DetectDeadMember)
    ->Args({5, 0})
    ->Args({50, 0})
    ->Args({200, 0})
    ->Args({5, 10})
    ->Args({50, 10})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_SpreadBroadcast(benchmark::State& state) {
  int n = int(state.range(0));
  uint64_t seed = 100;
  for (auto _ : state) {
    auto c = converged(n, seed++);
    const Bytes notice(40, 'n');
    uint64_t bytesBefore = c->Net().PacketBytes();
    (*c)[0].rec.Broadcast(notice);
    auto start = c->Clock().Now();
    bool ok = c->Clock().AdvanceUntil(
        [&] {
          for (size_t i = 1; i < c->Size(); ++i) {
            if ((*c)[i].rec.Messages().empty()) return false;
          }
          return true;
        },
        60s, 1ms);
    if (!ok) state.SkipWithError("broadcast did not reach everyone");
    avg(state, "reach_all_ms", seconds(c->Clock().Now() - start) * 1000);
    avg(state, "bytes_sent", double(c->Net().PacketBytes() - bytesBefore));
  }
}
BENCHMARK(BM_SpreadBroadcast)
    ->Arg(5)
    ->Arg(50)
    ->Arg(200)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// Steady state: probes, acks and the periodic push-pull only.
void BM_BytesPerMember(benchmark::State& state) {
  int n = int(state.range(0));
  uint64_t seed = 200;
  for (auto _ : state) {
    auto c = converged(n, seed++);
    uint64_t udp = c->Net().PacketBytes(), tcp = c->Net().StreamBytes();
    uint64_t packets = c->Net().Packets();
    c->Clock().Advance(120s);
    avg(state, "udp_bytes_per_s_per_member", double(c->Net().PacketBytes() - udp) / 120 / n);
    avg(state, "tcp_bytes_per_s_per_member", double(c->Net().StreamBytes() - tcp) / 120 / n);
    avg(state, "packets_per_s_per_member", double(c->Net().Packets() - packets) / 120 / n);
  }
}
BENCHMARK(BM_BytesPerMember)
    ->Arg(5)
    ->Arg(50)
    ->Arg(200)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// 10 % loss for an hour: how often members had to refute a false suspicion,
// and whether any was declared dead all the same.
void BM_FalseSuspicionsUnderLoss(benchmark::State& state) {
  int n = int(state.range(0));
  uint64_t seed = 300;
  for (auto _ : state) {
    auto c = converged(n, seed++);
    c->Net().SetLoss(0.10);
    c->Clock().Advance(std::chrono::hours(1));
    double refutations = 0, deaths = 0;
    for (size_t i = 0; i < c->Size(); ++i) {
      refutations += (*c)[i].m->LocalNode().incarnation;
      for (const auto& e : (*c)[i].rec.Events()) deaths += e.kind == 'l' ? 1 : 0;
    }
    avg(state, "refutations_per_member_hour", refutations / n);
    avg(state, "false_deaths", deaths);
  }
}
BENCHMARK(BM_FalseSuspicionsUnderLoss)->Arg(5)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
