#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "server/internal/storage/file_store.h"
#include "server/internal/storage/segments.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/models/node.h"
#include "server/platform/core/clock.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"
#include "server/platform/core/guard.h"

namespace nvr::storage {

struct RetentionConfig {
  std::chrono::nanoseconds CheckInterval{0};  // not in JSON
  double MinFreePercent = 0;                  // 0 switches the space clean-up off
  int DeleteBatchSize = 0;                    // not in JSON
  int RetentionDays = 0;                      // 0 or less switches the age clean-up off

  bool operator==(const RetentionConfig&) const = default;
};

// {"min_free_percent": number, "retention_days": integer}; a missing key reads as 0.
template <class Json>
void to_json(Json& j, const RetentionConfig& c) {
  j = Json{{"min_free_percent", c.MinFreePercent}, {"retention_days", c.RetentionDays}};
}
template <class Json>
void from_json(const Json& j, RetentionConfig& c) {
  c.MinFreePercent = j.value("min_free_percent", 0.0);
  c.RetentionDays = j.value("retention_days", 0);
}

// Keeps the recordings within a free-space share of every storage path and an optional maximum
// age, with one pass every CheckInterval. Rows go before files: a file that cannot be removed
// stays on disk without a row rather than a row pointing at nothing.
class RetentionManager {
 public:
  static constexpr std::chrono::seconds kDefaultCheckInterval{30};
  static constexpr int kDefaultDeleteBatchSize = 50;
  static constexpr int kMaxDeletesPerPath = 20'000;  // per pass

  // A CheckInterval or DeleteBatchSize of 0 or less takes its default (30 s, 50).
  RetentionManager(const Context& ctx, RetentionIndex& index, FileStore& files, RetentionConfig cfg,
                   log::Logger log, Clock& clock = Clock::Real());
  // Calls Stop.
  ~RetentionManager();

  // Starts the task, which ends when `ctx` ends or at Stop; the first pass runs
  // one interval after start. Fails when the task was started before.
  Status Start();

  RetentionConfig Config() const;
  // Takes RetentionDays and MinFreePercent; applies from the next pass.
  void UpdateConfig(const RetentionConfig& cfg);
  // Ends the task and waits until it has ended (after the current pass). Idempotent, and safe
  // from any thread.
  void Stop();

 private:
  struct Reclaimed {
    uint64_t freedBytes = 0;
    int deleted = 0;
  };

  void run();
  void pass(const Context& ctx);
  void cleanBySpace(const Context& ctx, const RetentionConfig& cfg);
  Reclaimed reclaim(const Context& ctx, const std::string& path, uint64_t needBytes, int batchSize);
  void cleanByAge(const Context& ctx, const RetentionConfig& cfg);
  bool deleteFile(const std::string& key);  // false (and logged) when the file stays

  mutable std::mutex mu_;  // guards cfg_
  RetentionConfig cfg_;
  Context ctx_;  // a child of the start context, so that the destructor can end the task
  RetentionIndex& index_;
  FileStore& files_;
  log::Logger log_;
  Clock& clock_;
  std::atomic<bool> started_{false};
  Context done_;  // cancelled when the task has ended, so that every Stop waits for it
  TaskGroup task_;
};

}  // namespace nvr::storage
