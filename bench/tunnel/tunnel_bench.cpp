// GET /health with 64 requests in flight (63 relayed), through the tunnel (a relay of our
// own on loopback, the client, the in-memory handler) and directly over HTTP
// keep-alive connections: requests/s and the latency percentiles.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "server/internal/tunnel/client.h"
#include "server/internal/tunnel/tunnel_testing.h"

namespace nvr::tunnel {
namespace {

using Steady = std::chrono::steady_clock;
constexpr int kInFlight = 64;
// Through the relay one less: a slot comes back only after its response is
// written, so a relay that answers each response with a new request at once
// can find all 64 taken, and that request is dropped by design.
constexpr int kRelayedInFlight = kInFlight - 1;
constexpr int kRequests = 20000;
constexpr std::string_view kHealth = "GET /health HTTP/1.1\r\nHost: relay\r\n\r\n";

void report(benchmark::State& state, std::vector<double>& latUs, Steady::duration total) {
  std::sort(latUs.begin(), latUs.end());
  state.counters["req_per_s"] = double(latUs.size()) / std::chrono::duration<double>(total).count();
  state.counters["p50_us"] = latUs[latUs.size() / 2];
  state.counters["p99_us"] = latUs[latUs.size() * 99 / 100];
}

void BM_RelayedHealth(benchmark::State& state) {
  testing::LocalAPI api;
  testing::FakeRelay relay;
  net::Runtime rt(2);
  Client c(rt, {.RelayURL = relay.URL(), .LocalAddr = api.Addr()}, Handler(api.Chain(), {}), {});
  c.Start(Context());
  testing::WaitFor([&] { return c.Status() == "connected" && relay.Connected(); });
  for (auto _ : state) {
    std::map<uint32_t, Steady::time_point> sent;
    std::vector<double> lat;
    uint32_t next = 1;
    auto send = [&] {
      sent[next] = Steady::now();
      (void)relay.Send({FrameHTTPRequest, next++, std::string(kHealth)});
    };
    auto start = Steady::now();
    for (int i = 0; i < state.range(0); ++i) send();
    while (lat.size() < kRequests) {
      auto f = relay.Next();
      if (!f) break;
      lat.push_back(
          std::chrono::duration<double, std::micro>(Steady::now() - sent[f->StreamID]).count());
      if (next <= kRequests) send();
    }
    report(state, lat, Steady::now() - start);
  }
  c.Stop();
}

void BM_DirectHealth(benchmark::State& state) {
  testing::LocalAPI api;
  uint16_t port = static_cast<uint16_t>(std::stoi(api.Addr().substr(1)));
  for (auto _ : state) {
    std::vector<std::vector<double>> perThread(kInFlight);
    auto start = Steady::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kInFlight; ++t) {
      threads.emplace_back([&, t] {
        http::testing::RawConn conn(port);
        for (int i = 0; i < kRequests / kInFlight; ++i) {
          auto at = Steady::now();
          if (!conn.Send(kHealth)) return;
          conn.ReadUntil("\r\n\r\nok");
          conn.Clear();
          perThread[t].push_back(
              std::chrono::duration<double, std::micro>(Steady::now() - at).count());
        }
      });
    }
    for (auto& th : threads) th.join();
    std::vector<double> lat;
    for (auto& v : perThread) lat.insert(lat.end(), v.begin(), v.end());
    report(state, lat, Steady::now() - start);
  }
}

BENCHMARK(BM_RelayedHealth)
    ->Arg(1)
    ->Arg(kRelayedInFlight)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DirectHealth)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nvr::tunnel

BENCHMARK_MAIN();
