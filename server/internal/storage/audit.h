/*
 * Declares two abstract stores, one for audit entries and camera events, the other for metrics
 * samples kept as JSON data under a time. Calls take a context and report failure through Status
 * or Result, so a caller checks that before using a value. Both stores have calls that take a
 * cutoff time for clearing old rows.
 */
#pragma once

// The audit log, camera events and the metrics history. Nothing is
// ErrNotFound here: a camera without events has no last event (nullopt). The
// lists are never absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/storage/results.h"

namespace nvr::storage {

// A zero value (0, empty text, zero time) means no condition.
struct AuditFilter {
  int64_t BeforeID = 0;
  int Limit = 0;
  // Since empty text switches a condition off, the filter cannot ask for entries whose field is
  // itself empty.
  std::string Action;
  std::string ActorType;
  std::string ActorLogin;
  std::string ResourceType;
  std::string ResourceID;
  Time From = kZeroTime;
  Time To = kZeroTime;
  std::string Search;
};

struct MetricsRecord {
  Time Timestamp = kZeroTime;
  models::RawJSON Data;
  bool operator==(const MetricsRecord&) const = default;
};
void to_json(models::Json& j, const MetricsRecord& v);
void from_json(const models::Json& j, MetricsRecord& v);

class AuditStore {
 public:
  virtual ~AuditStore() = default;
  virtual Result<int64_t> DeleteOldAuditEntries(const Context& ctx, Time cutoff) = 0;
  virtual Result<int64_t> DeleteOldCameraEvents(const Context& ctx, Time cutoff) = 0;
  // Sets the record's ID.
  virtual Status InsertAuditEntry(const Context& ctx, models::AuditEntry& e) = 0;
  // Takes the event by non-const reference, so the caller's record may be changed by the call.
  virtual Status InsertCameraEvent(const Context& ctx, models::CameraEvent& e) = 0;
  // Two layers to unwrap: a failed Result means the lookup went wrong, a nullopt inside a good one
  // means the camera has no events.
  virtual Result<std::optional<models::CameraEvent>> LastCameraEvent(
      const Context& ctx, const models::UUID& cameraID) = 0;
  virtual Result<std::vector<models::CameraEvent>> LatestCameraEvents(const Context& ctx,
                                                                      int limit) = 0;
  virtual Result<std::vector<models::AuditEntry>> ListAuditEntries(const Context& ctx,
                                                                   const AuditFilter& f) = 0;
  virtual Result<std::vector<models::CameraEvent>> ListCameraEvents(const Context& ctx,
                                                                    const models::UUID& cameraID,
                                                                    int64_t beforeID,
                                                                    std::string_view eventType,
                                                                    int limit) = 0;
};

class MetricsStore {
 public:
  virtual ~MetricsStore() = default;
  virtual Status CleanupMetrics(const Context& ctx, Time cutoff) = 0;
  virtual Result<std::vector<MetricsRecord>> QueryMetrics(const Context& ctx, Time from,
                                                          Time to) = 0;
  // The time travels beside the data, not inside it, and the two come back together as a
  // MetricsRecord. The view does not own its text, which the caller keeps alive for the call.
  virtual Status SaveMetrics(const Context& ctx, Time at, std::string_view data) = 0;
};

}  // namespace nvr::storage
