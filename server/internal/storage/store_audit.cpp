// Audit log, camera events and metrics history.
// Not written yet: every operation fails with "not implemented".

#include "server/internal/storage/store.h"

namespace nvr::storage {

Status store::CleanupMetrics(const Context&, Time) { return notImplemented(); }

Result<int64_t> store::DeleteOldAuditEntries(const Context&, Time) { return notImplemented(); }

Result<int64_t> store::DeleteOldCameraEvents(const Context&, Time) { return notImplemented(); }

Status store::InsertAuditEntry(const Context&, models::AuditEntry&) { return notImplemented(); }

Status store::InsertCameraEvent(const Context&, models::CameraEvent&) { return notImplemented(); }

Result<std::optional<models::CameraEvent>> store::LastCameraEvent(const Context&,
                                                                  const models::UUID&) {
  return notImplemented();
}

Result<std::vector<models::CameraEvent>> store::LatestCameraEvents(const Context&, int) {
  return notImplemented();
}

Result<std::vector<models::AuditEntry>> store::ListAuditEntries(const Context&,
                                                                const AuditFilter&) {
  return notImplemented();
}

Result<std::vector<models::CameraEvent>> store::ListCameraEvents(const Context&,
                                                                 const models::UUID&, int64_t,
                                                                 std::string_view, int) {
  return notImplemented();
}

Result<std::vector<MetricsRecord>> store::QueryMetrics(const Context&, Time, Time) {
  return notImplemented();
}

Status store::SaveMetrics(const Context&, Time, std::string_view) { return notImplemented(); }

}  // namespace nvr::storage
