#pragma once

// Event-log compaction: each node prunes its own log once an hour. An event
// about a thing that a newer event in this log also describes goes once it is
// a day old; an audit entry goes once it is three years old; every other event
// stays, above all the newest about each thing.

#include <chrono>
#include <cstdint>

#include "server/internal/storage/event_log.h"
#include "server/pkg/logger/logger.h"
#include "server/platform/core/clock.h"
#include "server/platform/core/context.h"

namespace nvr::cluster {

// What a pass did: the deletions made stay made, also before a failure.
struct CompactionPass {
  int64_t deleted = 0;
  Status status;
};

class Compactor {
 public:
  static constexpr std::chrono::hours kInterval{1};
  static constexpr int kPageSize = 1000;
  static constexpr size_t kDeleteBatch = 500;
  static constexpr std::chrono::hours kSupersededAge{24};
  static constexpr int kAuditYears = 3;

  Compactor(storage::EventLogStore& events, log::Logger log, Clock& clock = Clock::Real());

  // The loop "events compactor": a pass every hour, the first an hour after
  // the loop starts; returns when ctx ends.
  void Run(const Context& ctx);

  // One pass, newest events first. Ends at the next page once ctx ends.
  CompactionPass Compact(const Context& ctx);

 private:
  storage::EventLogStore& events_;
  log::Logger log_;
  Clock& clock_;
};

}  // namespace nvr::cluster
