#pragma once

// Samples the node's health every few seconds, keeps the newest sample for
// the metrics endpoints, stores one a minute and trims the history to 30 days.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/metrics/sample.h"
#include "server/pkg/logger/logger.h"
#include "server/platform/core/clock.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"
#include "server/platform/core/guard.h"
#include "server/platform/sys/procfs.h"

namespace nvr::metrics {

// What the collector needs of capture: one record per captured camera.
struct CameraSample {
  std::string CameraID;
  std::string CameraName;
  std::string State;
  std::string Error;
  int64_t Reconnects = 0;
  int64_t BitrateBps = 0;
};
class CameraSource {
 public:
  virtual ~CameraSource() = default;
  virtual std::vector<CameraSample> AllMetrics() = 0;
};

// What it needs of the live streamer.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  virtual StreamMetrics Metrics() = 0;
};

// What it needs of the connection caps.
class ConnectionSource {
 public:
  virtual ~ConnectionSource() = default;
  virtual int64_t ConnectionsShed() = 0;
};

// What it needs of the metrics history.
struct HistoryRow {
  Time Timestamp = kZeroTime;
  std::string Data;
};
class HistoryStore {
 public:
  virtual ~HistoryStore() = default;
  virtual Status CleanupMetrics(const Context& ctx, Time cutoff) = 0;
  virtual Result<std::vector<HistoryRow>> QueryMetrics(const Context& ctx, Time from, Time to) = 0;
  virtual Status SaveMetrics(const Context& ctx, Time at, std::string_view data) = 0;
};

// The host counters; a failed reading leaves its part of the sample at zero.
class HostReader {
 public:
  virtual ~HostReader() = default;
  virtual Result<sys::CPUTimes> CPUTimes() = 0;
  virtual Result<double> LoadAvg1() = 0;
  virtual Result<sys::MemInfo> Memory() = 0;
  virtual Result<std::vector<sys::NetCounters>> Network() = 0;
  virtual Result<sys::DiskCounters> Disk() = 0;
  virtual Result<sys::ProcessStatus> Process() = 0;
  virtual Result<int64_t> OpenFDs() = 0;
};
// The real machine's /proc.
class ProcHost final : public HostReader {
 public:
  Result<sys::CPUTimes> CPUTimes() override;
  Result<double> LoadAvg1() override;
  Result<sys::MemInfo> Memory() override;
  Result<std::vector<sys::NetCounters>> Network() override;
  Result<sys::DiskCounters> Disk() override;
  Result<sys::ProcessStatus> Process() override;
  Result<int64_t> OpenFDs() override;
};

// Loopback and container bridges say nothing about the node's traffic.
bool isFilteredInterface(std::string_view name);

struct CollectorDeps {
  CameraSource* cap = nullptr;
  StreamSource* stream = nullptr;
  HistoryStore* store = nullptr;
  HostReader* host = nullptr;
  ConnectionSource* connections = nullptr;  // null: none counted
  log::Logger log;
  Clock* clock = &Clock::Real();
  std::chrono::nanoseconds interval = std::chrono::seconds(5);
};

class Collector {
 public:
  static constexpr std::chrono::hours kRetention{720};

  explicit Collector(CollectorDeps deps) : d_(std::move(deps)) {}
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;
  ~Collector() { Stop(); }

  // Takes the first sample, trims the history and starts the sampling task
  // under `ctx`.
  void Start(const Context& ctx);
  // Cancels and joins the task; again is a no-op.
  void Stop();

  // The newest sample; the zero sample before the first.
  SystemMetrics Current() const;
  // Stored samples from..to in the store's (ascending) order; rows that do
  // not decode are left out.
  Result<std::vector<SystemMetrics>> History(Time from, Time to) const;

  // One sample from the sources; advances the previous counters. Only the
  // task calls it once started (tests call it on a collector not started).
  SystemMetrics collect();

 private:
  void loop(const Context& ctx);
  void publish(SystemMetrics m);
  void save(const Context& ctx);
  void cleanup(const Context& ctx, std::string_view failure);

  CollectorDeps d_;
  std::atomic<std::shared_ptr<const SystemMetrics>> current_;
  // Written only by collect (the first sample before the task starts).
  std::optional<sys::CPUTimes> prevCPU_;
  std::map<std::string, sys::NetCounters> prevNet_;
  std::optional<sys::DiskCounters> prevDisk_;
  Time prevCollect_ = kZeroTime;

  std::mutex lifeMu_;  // guards ctx_ across Start/Stop
  std::optional<Context> ctx_;
  TaskGroup tasks_;
};

}  // namespace nvr::metrics
