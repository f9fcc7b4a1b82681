#pragma once

// The hourly purge of old camera events and audit entries.

#include <chrono>
#include <cstdint>

#include "server/internal/storage/audit.h"
#include "server/pkg/logger/logger.h"
#include "server/platform/core/clock.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"
#include "server/platform/core/time.h"

namespace nvr::api {

inline constexpr std::chrono::seconds kCleanupFirstWait{60};
inline constexpr std::chrono::hours kCleanupInterval{1};
inline constexpr std::chrono::seconds kCleanupTimeout{30};
inline constexpr std::chrono::days kCameraEventAge{30};
inline constexpr std::chrono::years kAuditEntryAge{3};

// What the purge needs of the store; each deletes the rows older than
// `cutoff` and gives how many went.
class cleanupStore {
 public:
  virtual ~cleanupStore() = default;
  virtual Result<int64_t> DeleteOldCameraEvents(const Context& ctx, Time cutoff) = 0;
  virtual Result<int64_t> DeleteOldAuditEntries(const Context& ctx, Time cutoff) = 0;
};

class storeCleanup final : public cleanupStore {
 public:
  explicit storeCleanup(storage::AuditStore& store) : store_(store) {}
  // cleanupStore
  Result<int64_t> DeleteOldCameraEvents(const Context& ctx, Time cutoff) override {
    return store_.DeleteOldCameraEvents(ctx, cutoff);
  }
  Result<int64_t> DeleteOldAuditEntries(const Context& ctx, Time cutoff) override {
    return store_.DeleteOldAuditEntries(ctx, cutoff);
  }

 private:
  storage::AuditStore& store_;
};

// The two cut-offs: the rows created before them go.
// Same time of day, 30 calendar days back (UTC).
Time cameraEventCutoff(Time now);
// Same month, day and time, 3 years back (UTC); from 29 February, 1 March.
Time auditEntryCutoff(Time now);

struct cleanupWorker {
  log::Logger log;
  cleanupStore* store = nullptr;
  Clock* clock = &Clock::Real();

  // Until ctx ends: waits a minute, then purges; each next pass an hour after
  // the previous one ended.
  void cleanup(const Context& ctx) const;
  // One purge under its own 30-second deadline, not tied to the node's
  // context: shutdown does not cut a begun pass short. Failures are logged.
  void runCleanup() const;
};

}  // namespace nvr::api
