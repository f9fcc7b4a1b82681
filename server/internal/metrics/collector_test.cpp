/*
 * Checks the collector against fakes for the host, cameras, streams, store and clock, which Rig
 * wires together. The Collect tests call collect directly on a collector that was never started,
 * changing the fake counters and advancing the clock between calls so that each rate can be worked
 * out by hand. The Collector tests run the real task: one steps it through its deadlines with
 * Tick, the other uses the real clock and this machine's /proc. While the task runs, fields it
 * shares with the test are guarded by the fakes' mutexes or left alone.
 */
#include "server/internal/metrics/collector.h"

#include <gtest/gtest.h>

#include <thread>

namespace nvr::metrics {
namespace {

using namespace std::chrono_literals;

// The starting CPU counters, 100 busy of 1000, make the first sample read 10 %.
struct FakeHost final : HostReader {
  std::mutex mu;
  sys::CPUTimes cpu{100, 1000};
  std::vector<sys::NetCounters> net;
  sys::DiskCounters disk;
  bool fail = false;

  // Each reading goes through here, so the one fail flag makes all of them fail together.
  template <class T>
  Result<T> give(const T& v) {
    std::lock_guard lock(mu);
    if (fail) return Fail("unreadable");
    return v;
  }
  Result<sys::CPUTimes> CPUTimes() override { return give(cpu); }
  Result<double> LoadAvg1() override { return give(0.525); }
  Result<sys::MemInfo> Memory() override { return give(sys::MemInfo{8000, 2000}); }
  Result<std::vector<sys::NetCounters>> Network() override { return give(net); }
  Result<sys::DiskCounters> Disk() override { return give(disk); }
  // The 9 is the thread count, which the sample reports as Goroutines.
  Result<sys::ProcessStatus> Process() override { return give(sys::ProcessStatus{1 << 20, 9}); }
  Result<int64_t> OpenFDs() override { return give(int64_t{12}); }
};

struct FakeCameras final : CameraSource {
  std::vector<CameraSample> cams;
  std::vector<CameraSample> AllMetrics() override { return cams; }
};

struct FakeStreams final : StreamSource {
  StreamMetrics Metrics() override { return {3, 4000}; }
};

// What the collector writes goes to saved, while queries answer from rows, so a test sets up
// history apart from what was stored. The time range of a query is ignored.
struct FakeStore final : HistoryStore {
  std::mutex mu;
  std::vector<Time> cleanups;
  std::vector<HistoryRow> saved;
  std::vector<HistoryRow> rows;
  bool fail = false;

  Status CleanupMetrics(const Context&, Time cutoff) override {
    std::lock_guard lock(mu);
    // The call is recorded before the failure is returned, so a test can count attempts that
    // failed.
    cleanups.push_back(cutoff);
    if (fail) return Fail("disk full");
    return Ok();
  }
  Result<std::vector<HistoryRow>> QueryMetrics(const Context&, Time, Time) override {
    std::lock_guard lock(mu);
    if (fail) return Fail("disk full");
    return rows;
  }
  Status SaveMetrics(const Context&, Time at, std::string_view data) override {
    std::lock_guard lock(mu);
    saved.push_back({at, std::string(data)});
    if (fail) return Fail("disk full");
    return Ok();
  }
};

// Advances the clock and waits until the loop has handled the wake-up and
// sleeps again.
void Tick(FakeClock& clock, std::chrono::nanoseconds d) {
  // The count must be taken before the clock moves, or the loop's next sleep could be included
  // already and the wait would not end. The loop has to be asleep when this is called.
  size_t before = clock.Sleeps().size();
  clock.Advance(d);
  while (clock.Sleeps().size() == before) std::this_thread::yield();
}

// The collector is declared last and so destroyed first: its destructor joins the task while the
// clock, host and store it uses still exist.
struct Rig {
  FakeClock clock;
  FakeHost host;
  FakeCameras cams;
  FakeStreams streams;
  FakeStore store;
  Collector collector{CollectorDeps{.cap = &cams,
                                    .stream = &streams,
                                    .store = &store,
                                    .host = &host,
                                    .clock = &clock,
                                    .interval = 5s}};
};

// The cases that must pass the filter sit close to the rules: a name that merely begins with "lo",
// and a bridge without the "br-" prefix.
TEST(IsFilteredInterface, LoopbackAndBridgesOnly) {
  const std::pair<std::string_view, bool> cases[] = {
      {"Loopback Pseudo-Interface 1", false},
      {"LO", true},
      {"lo0", true},
      {"docker0", true},
      {"veth12", true},
      {"br-abc", true},
      {"Ethernet", false},
      {"eth0", false},
      {"bridge0", false},
  };
  for (auto [name, want] : cases) EXPECT_EQ(isFilteredInterface(name), want) << name;
}

TEST(Collect, NetworkRatesFromCounterGrowth) {
  Rig r;
  r.host.net = {{"lo", 5, 5}, {"eth0", 1000, 2000}, {"eth1", 50, 50}, {"wlan0", 10, 10}};
  SystemMetrics first = r.collector.collect();
  // Every unfiltered interface shows once, with zero rates.
  EXPECT_EQ(first.Network,
            (std::vector<NetMetrics>{{"eth0", 0, 0}, {"eth1", 0, 0}, {"wlan0", 0, 0}}));

  r.clock.Advance(5s);
  // Over 5 s eth0 received 1,000,000 more bytes, so 200000 per second, and sent 1 more, so 0.2.
  r.host.net = {{"lo", 900, 900},
                {"eth0", 1'001'000, 2001},  // grew
                {"eth1", 40, 60},           // received went back: both 0, left out
                {"wlan0", 10, 10}};         // idle and known: left out
  SystemMetrics second = r.collector.collect();
  EXPECT_EQ(second.Network, (std::vector<NetMetrics>{{"eth0", 200000, 0.2}}));

  r.clock.Advance(5s);
  // Only a filtered interface remains, so the network list is unset and becomes null in JSON, not
  // an empty array.
  r.host.net = {{"lo", 1, 1}};
  EXPECT_EQ(r.collector.collect().Network, std::nullopt);
  EXPECT_EQ(models::Json(r.collector.collect()).at("network"), nullptr);
}

TEST(Collect, HostFiguresAndDiskRates) {
  Rig r;
  r.host.disk = {1000, 2000, 10, 20};
  SystemMetrics first = r.collector.collect();
  EXPECT_EQ(first.Disk, DiskMetrics{});          // nothing to compare with yet
  EXPECT_EQ(first.CPU, (CPUMetrics{10, 0.53}));  // 0.525 rounds away from zero
  EXPECT_EQ(first.Memory, (MemMetrics{8000, 6000, 75}));
  EXPECT_EQ(first.Process, (ProcessMetrics{9, 12, 0}));
  EXPECT_EQ(first.Streaming, (StreamMetrics{3, 4000}));

  r.clock.Advance(4s);
  // Over 4 s: 4004 bytes read give 1001 per second and 8 written give 2, while 9 reads and 2
  // writes give 2.25 and 0.5, cut to 2 and 0.
  r.host.disk = {1000 + 4 * 1001, 2000 + 8, 10 + 9, 20 + 2};
  // Growth of 300 busy in 400 total gives 75 %; the totals since the start would give about 29 %.
  r.host.cpu = {100 + 300, 1000 + 400};
  SystemMetrics second = r.collector.collect();
  EXPECT_EQ(second.Disk, (DiskMetrics{1001, 2, 2, 0}));  // operations cut to whole numbers
  EXPECT_EQ(second.CPU.UsagePercent, 75);                // since the previous reading

  r.clock.Advance(4s);
  r.host.disk = {0, 0, 0, 0};  // counters reset
  EXPECT_EQ(r.collector.collect().Disk, DiskMetrics{});
}

// A failed host must not fail the sample: it still carries its time, and the thread count falls
// back to 1.
TEST(Collect, FailedReadingsLeaveZeros) {
  Rig r;
  r.host.fail = true;
  SystemMetrics m = r.collector.collect();
  EXPECT_EQ(m.CPU, CPUMetrics{});
  EXPECT_EQ(m.Memory, MemMetrics{});
  EXPECT_EQ(m.Network, std::nullopt);
  EXPECT_EQ(m.Disk, DiskMetrics{});
  EXPECT_EQ(m.Process, (ProcessMetrics{1, 0, 0}));
  EXPECT_EQ(m.Timestamp, r.clock.Now());
}

TEST(Collect, CaptureCounts) {
  Rig r;
  // The "connecting" camera counts as offline. The bitrates add up to 3000 and the reconnects to 1
  // + 3 = 4, though only the camera with an error text is listed.
  r.cams.cams = {{"id-1", "Door", "recording", "", 0, 1000},
                 {"id-2", "Yard", "recording", "", 1, 2000},
                 {"id-3", "Hall", "connecting", "", 0, 0},
                 {"id-4", "Gate", "error", "dial: refused", 3, 0}};
  CaptureMetrics c = r.collector.collect().Capture;
  EXPECT_EQ(c, (CaptureMetrics{2, 1, 1, 3000, 4, {{"id-4", "Gate", "dial: refused", 3}}}));

  r.cams.cams.clear();
  models::Json j = r.collector.collect();
  // With no errors the key holds an empty array, unlike network, which turns null.
  EXPECT_EQ(j.at("capture").at("errors"), models::Json::array());
}

TEST(SystemMetricsJSON, RoundTripsWithItsKeys) {
  Rig r;
  r.host.net = {{"eth0", 1, 2}};
  r.cams.cams = {{"id-4", "Gate", "error", "x", 3, 0}};
  SystemMetrics m = r.collector.collect();
  models::Json j = m;
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The comparison covers the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "cpu", "memory", "network", "disk",
                                            "process", "capture", "streaming"}));
  EXPECT_EQ(j.at("timestamp"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(j.get<SystemMetrics>(), m);
}

// The broken row lies between two good ones, which shows that decoding goes on after it. An empty
// history is a success with no samples, while a failing store is an error.
TEST(History, DecodesRowsAndSkipsBrokenOnes) {
  Rig r;
  SystemMetrics a = r.collector.collect();
  r.clock.Advance(60s);
  SystemMetrics b = r.collector.collect();
  r.store.rows = {{a.Timestamp, models::Json(a).dump()},
                  {a.Timestamp, "{not json"},
                  {b.Timestamp, models::Json(b).dump()}};
  auto got = r.collector.History(a.Timestamp, b.Timestamp);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (std::vector<SystemMetrics>{a, b}));

  r.store.rows.clear();
  got = r.collector.History(a.Timestamp, b.Timestamp);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());

  r.store.fail = true;
  EXPECT_FALSE(r.collector.History(a.Timestamp, b.Timestamp));
}

TEST(Collector, SamplesSavesAndTrimsOnItsTicks) {
  Rig r;
  EXPECT_EQ(r.collector.Current(), SystemMetrics{});  // construction does nothing
  r.collector.Start(Context::Background());
  Time start = r.clock.Now();
  EXPECT_EQ(r.collector.Current().Timestamp, start);
  ASSERT_EQ(r.store.cleanups, std::vector<Time>{start - 720h});

  // Once the loop sleeps, its deadlines have been set from the start time. Advancing the clock
  // earlier would shift them and break the times expected below.
  r.clock.WaitForSleepers(1);
  Tick(r.clock, 5s);
  EXPECT_EQ(r.collector.Current().Timestamp, start + 5s);

  // With the tick above this makes 12 ticks of 5 s, which reaches the first save at 60 s. The
  // saved sample is the one taken in that same round.
  for (int i = 0; i < 11; ++i) Tick(r.clock, 5s);
  {
    std::lock_guard lock(r.store.mu);
    ASSERT_EQ(r.store.saved.size(), 1u);
    EXPECT_EQ(r.store.saved[0].Timestamp, start + 60s);
    EXPECT_EQ(models::Json::parse(r.store.saved[0].Data).get<SystemMetrics>(),
              r.collector.Current());
  }

  r.store.fail = true;  // a failing store is only logged; the loop goes on
  // The clock jumps from 60 s to 3660 s, past many sample and save deadlines and the one cleanup
  // deadline at 3600 s. Each kind of work runs once, so there are two cleanups, counting the one
  // in Start.
  Tick(r.clock, 1h);
  {
    std::lock_guard lock(r.store.mu);
    EXPECT_EQ(r.store.cleanups.size(), 2u);
  }
  EXPECT_EQ(r.collector.Current().Timestamp, start + 1h + 60s);

  // The second call, and the destructor's after it, must return without harm.
  r.collector.Stop();
  r.collector.Stop();
}

TEST(Collector, ReadsThisHostAndStopsAWaitingLoop) {
  ProcHost host;
  FakeStore store;
  // Capture, streaming and connections are left null, so their parts of the sample stay at their
  // defaults. The clock and the 5 s interval are the defaults as well.
  Collector collector{CollectorDeps{.store = &store, .host = &host}};
  collector.Start(Context::Background());
  SystemMetrics m = collector.Current();
  EXPECT_GT(m.Memory.TotalBytes, 0u);
  EXPECT_GT(m.Memory.UsedBytes, 0u);
  EXPECT_GE(m.CPU.UsagePercent, 0);
  EXPECT_LE(m.CPU.UsagePercent, 100);
  EXPECT_GE(m.Process.Goroutines, 1);
  // Standard input, output and error normally account for three descriptors.
  EXPECT_GE(m.Process.FDsOpen, 3);
  EXPECT_EQ(m.Capture.Errors, std::vector<CameraError>{});
  collector.Stop();  // returns although the task sleeps 5 s of real time
}

}  // namespace
}  // namespace nvr::metrics
