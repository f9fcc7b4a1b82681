/*
 * Start samples the host, cameras, streams and connection counter once, then leaves a background
 * task to repeat this, saving a sample each minute and trimming old ones each hour. Samples pass
 * from collect to publish, which swaps them into an atomic pointer that Current and save read.
 * Rates come from counter growth since the previous collect, so collect keeps state and must not
 * run on two threads at once: Start calls it before the task exists, the task afterwards. The
 * host, store and clock pointers must be set, while the other sources may be null.
 */
#include "server/internal/metrics/collector.h"

#include <algorithm>
#include <cctype>

namespace nvr::metrics {
namespace {

constexpr std::chrono::seconds kSaveEvery{60};
constexpr std::chrono::hours kCleanupEvery{1};

// The subtraction is unsigned and would wrap to a huge rate if the counter had gone back, so
// callers check now >= before first. They also pass an elapsed above zero.
double PerSecond(uint64_t now, uint64_t before, double elapsed) {
  return double(now - before) / elapsed;
}

}  // namespace

Result<sys::CPUTimes> ProcHost::CPUTimes() {
  auto text = sys::ReadProcFile("/proc/stat");
  if (!text) return Fail(text.error());
  return sys::ParseCPUTimes(*text);
}
Result<double> ProcHost::LoadAvg1() {
  auto text = sys::ReadProcFile("/proc/loadavg");
  if (!text) return Fail(text.error());
  return sys::ParseLoadAvg1(*text);
}
Result<sys::MemInfo> ProcHost::Memory() {
  auto text = sys::ReadProcFile("/proc/meminfo");
  if (!text) return Fail(text.error());
  return sys::ParseMemInfo(*text);
}
Result<std::vector<sys::NetCounters>> ProcHost::Network() {
  auto text = sys::ReadProcFile("/proc/net/dev");
  if (!text) return Fail(text.error());
  return sys::ParseNetDev(*text);
}
Result<sys::DiskCounters> ProcHost::Disk() {
  auto text = sys::ReadProcFile("/proc/diskstats");
  if (!text) return Fail(text.error());
  return sys::ParseDiskStats(*text);
}
Result<sys::ProcessStatus> ProcHost::Process() {
  auto text = sys::ReadProcFile("/proc/self/status");
  if (!text) return Fail(text.error());
  return sys::ParseProcessStatus(*text);
}
Result<int64_t> ProcHost::OpenFDs() { return sys::CountOpenFDs(); }

// Names are compared in lower case, so "LO" is filtered too. The loopback names must match in full
// and the bridge prefix includes its dash, which keeps "bridge0" in the sample.
bool isFilteredInterface(std::string_view name) {
  std::string lower(name);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char could hold.
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return char(std::tolower(c)); });
  return lower == "lo" || lower == "lo0" || lower.starts_with("veth") ||
         lower.starts_with("docker") || lower.starts_with("br-");
}

// The first sample and trim run on the caller's thread, so Current already has data when this
// returns. Stop leaves ctx_ set, so a later Start does nothing: a collector runs once.
void Collector::Start(const Context& ctx) {
  std::lock_guard lock(lifeMu_);
  if (ctx_) return;
  ctx_ = ctx.WithCancel();
  publish(collect());
  cleanup(*ctx_, "metrics cleanup error");
  SafeLoop(
      tasks_, *ctx_, d_.log, "metrics collector", [this](const Context& c) { loop(c); }, *d_.clock);
}

// Joins while holding lifeMu_, which works because the task never takes that mutex. Cancelling
// comes first, since it ends the loop's sleep; otherwise Join would wait for a loop that has no
// other exit.
void Collector::Stop() {
  std::lock_guard lock(lifeMu_);
  if (!ctx_) return;
  ctx_->Cancel();
  tasks_.Join();
}

SystemMetrics Collector::Current() const {
  auto m = current_.load();
  return m ? *m : SystemMetrics{};
}

// Uses a background context, so Stop does not cancel a running query. A failed query is returned
// as an error, unlike a single bad row.
Result<std::vector<SystemMetrics>> Collector::History(Time from, Time to) const {
  auto rows = d_.store->QueryMetrics(Context::Background(), from, to);
  if (!rows) return Fail(rows.error());
  std::vector<SystemMetrics> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    try {
      out.push_back(models::Json::parse(row.Data).get<SystemMetrics>());
    } catch (const models::Json::exception&) {
      // a row that does not decode is left out
    }
  }
  return out;
}

// The three deadlines use the steady clock, so a change of wall time does not shift them. The loop
// sleeps until the nearest one and returns once the sleep reports cancellation.
void Collector::loop(const Context& ctx) {
  Clock& clock = *d_.clock;
  auto nextSample = clock.SteadyNow() + d_.interval;
  auto nextSave = clock.SteadyNow() + kSaveEvery;
  auto nextCleanup = clock.SteadyNow() + kCleanupEvery;
  for (;;) {
    auto wait = std::min({nextSample, nextSave, nextCleanup}) - clock.SteadyNow();
    // The wait is negative when the work of the last round ran past a deadline; it is then raised
    // to zero.
    if (!clock.Sleep(ctx, std::max(wait, Clock::Steady::duration::zero()))) return;
    auto now = clock.SteadyNow();
    // Like tickers, a late wake-up fires once and skips the missed ticks.
    if (now >= nextSample) {
      // Sampling comes before saving, so when both are due the stored row is the sample just
      // taken. Deadlines advance in whole intervals and keep their phase: with 5 s, a wake-up at
      // 12 s for the 5 s deadline samples once and sets the next to 15 s.
      publish(collect());
      while (nextSample <= now) nextSample += d_.interval;
    }
    if (now >= nextSave) {
      save(ctx);
      while (nextSave <= now) nextSave += kSaveEvery;
    }
    if (now >= nextCleanup) {
      cleanup(ctx, "cleanup metrics");
      while (nextCleanup <= now) nextCleanup += kCleanupEvery;
    }
  }
}

// Readers hold a shared pointer to a const sample, so a swap never changes one that is being
// copied.
void Collector::publish(SystemMetrics m) {
  current_.store(std::make_shared<const SystemMetrics>(std::move(m)));
}

void Collector::save(const Context& ctx) {
  auto m = current_.load();
  if (!m) return;
  std::string data;
  try {
    data = models::Json(*m).dump();
  } catch (const models::Json::exception&) {
    return;  // the next minute tries again
  }
  // The row's time is the sample's own, cut to whole seconds, not the time of saving.
  auto at = std::chrono::floor<std::chrono::seconds>(m->Timestamp);
  if (auto st = d_.store->SaveMetrics(ctx, at, data); !st) {
    d_.log.Warn("save metrics", {{"err", st.error().Message()}});
  }
}

void Collector::cleanup(const Context& ctx, std::string_view failure) {
  auto st = d_.store->CleanupMetrics(ctx, d_.clock->Now() - kRetention);
  if (!st) d_.log.Warn(failure, {{"err", st.error().Message()}});
}

SystemMetrics Collector::collect() {
  SystemMetrics m;
  Time now = d_.clock->Now();
  m.Timestamp = now;
  // This is wall time, so it can be zero or negative after a clock change. Such a gap, like the
  // first call, counts as one second to keep the divisions valid.
  double elapsed =
      IsZero(prevCollect_) ? 0 : std::chrono::duration<double>(now - prevCollect_).count();
  if (elapsed <= 0) elapsed = 1;
  HostReader& host = *d_.host;

  if (auto cpu = host.CPUTimes()) {
    // Without a usable earlier reading the totals themselves are used: busy 100 of 1000 gives 10
    // %. A next reading of 400 of 1400 gives 300 of 400, so 75 %.
    sys::CPUTimes since = *cpu;
    if (prevCPU_ && cpu->total > prevCPU_->total && cpu->busy >= prevCPU_->busy) {
      since = {cpu->busy - prevCPU_->busy, cpu->total - prevCPU_->total};
    }
    if (since.total > 0) m.CPU.UsagePercent = round2(100.0 * since.busy / since.total);
    prevCPU_ = *cpu;
  }
  if (auto load = host.LoadAvg1()) m.CPU.LoadAvg1 = round2(*load);

  if (auto mem = host.Memory(); mem && mem->totalBytes > 0) {
    m.Memory.TotalBytes = mem->totalBytes;
    // Capping the available bytes at the total keeps the unsigned subtraction from wrapping.
    m.Memory.UsedBytes = mem->totalBytes - std::min(mem->availableBytes, mem->totalBytes);
    m.Memory.UsedPercent = round2(100.0 * m.Memory.UsedBytes / mem->totalBytes);
  }

  if (auto net = host.Network()) {
    std::vector<NetMetrics> list;
    for (const auto& c : *net) {
      if (isFilteredInterface(c.name)) continue;
      NetMetrics n{.Interface = c.name};
      auto prev = prevNet_.find(c.name);
      bool known = prev != prevNet_.end();
      // If either counter went back, both rates stay zero for this sample, and the new values
      // become the base for the next one.
      if (known && c.recvBytes >= prev->second.recvBytes && c.sentBytes >= prev->second.sentBytes) {
        n.BytesRecvPS = round2(PerSecond(c.recvBytes, prev->second.recvBytes, elapsed));
        n.BytesSentPS = round2(PerSecond(c.sentBytes, prev->second.sentBytes, elapsed));
      }
      prevNet_[c.name] = c;
      // A new interface is listed once with zero rates; a known one appears only while it has
      // traffic. With nothing to list, Network stays unset rather than becoming an empty list.
      if (n.BytesRecvPS > 0 || n.BytesSentPS > 0 || !known) list.push_back(std::move(n));
    }
    if (!list.empty()) m.Network = std::move(list);
  }

  if (auto disk = host.Disk()) {
    const auto& p = prevDisk_;
    // One counter going back voids all four disk rates, since the earlier reading is then no base
    // for comparison.
    if (!IsZero(prevCollect_) && p && disk->readBytes >= p->readBytes &&
        disk->writeBytes >= p->writeBytes && disk->reads >= p->reads && disk->writes >= p->writes) {
      m.Disk.ReadBytesPS = round2(PerSecond(disk->readBytes, p->readBytes, elapsed));
      m.Disk.WriteBytesPS = round2(PerSecond(disk->writeBytes, p->writeBytes, elapsed));
      // Operation rates are cut, not rounded: 9 reads in 4 s are 2.25 and show as 2.
      m.Disk.IOPSRead = uint64_t(PerSecond(disk->reads, p->reads, elapsed));
      m.Disk.IOPSWrite = uint64_t(PerSecond(disk->writes, p->writes, elapsed));
    }
    prevDisk_ = *disk;
  }

  auto proc = host.Process();
  // Goroutines holds the thread count of this process, at least 1 even when the reading fails.
  m.Process.Goroutines = std::max<int64_t>(1, proc ? proc->threads : 1);
  if (auto fds = host.OpenFDs()) m.Process.FDsOpen = *fds;
  if (d_.connections != nullptr) m.Process.ConnectionsShed = d_.connections->ConnectionsShed();

  if (d_.cap != nullptr) {
    for (const auto& cam : d_.cap->AllMetrics()) {
      if (cam.State == "recording") {
        ++m.Capture.Recording;
      } else if (cam.State == "error") {
        ++m.Capture.Error;
      } else {
        // States other than the two above, such as "connecting", count as offline.
        ++m.Capture.Offline;
      }
      // The error list depends on the text and not on the state, so a recording camera with an
      // error text is listed too.
      if (!cam.Error.empty()) {
        m.Capture.Errors.push_back({cam.CameraID, cam.CameraName, cam.Error, cam.Reconnects});
      }
      m.Capture.TotalBitrate += cam.BitrateBps;
      m.Capture.ReconnectsTotal += cam.Reconnects;
    }
  }
  if (d_.stream != nullptr) m.Streaming = d_.stream->Metrics();

  prevCollect_ = now;
  return m;
}

}  // namespace nvr::metrics
