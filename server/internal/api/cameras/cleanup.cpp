#include "server/internal/api/cameras/cleanup.h"

namespace nvr::api {

Time cameraEventCutoff(Time now) { return now - kCameraEventAge; }

Time auditEntryCutoff(Time now) {
  auto day = std::chrono::floor<std::chrono::days>(now);
  std::chrono::year_month_day ymd{day};
  ymd -= kAuditEntryAge;
  // 29 February of a common year counts on into 1 March.
  std::chrono::sys_days back = ymd.ok() ? std::chrono::sys_days(ymd)
                                        : std::chrono::sys_days(ymd.year() / ymd.month() / 1) +
                                              (ymd.day() - std::chrono::day(1));
  return back + (now - day);
}

void cleanupWorker::cleanup(const Context& ctx) const {
  if (!clock->Sleep(ctx, kCleanupFirstWait)) return;
  do {
    runCleanup();
  } while (clock->Sleep(ctx, kCleanupInterval));
}

void cleanupWorker::runCleanup() const {
  Context pass = Context::Background().WithTimeout(kCleanupTimeout);
  Time now = clock->Now();
  auto events = store->DeleteOldCameraEvents(pass, cameraEventCutoff(now));
  if (!events) {
    log.Error("cleanup camera events", {{"err", events.error()}});
  } else if (*events > 0) {
    log.Info("cleaned up old camera events", {{"deleted", *events}});
  }
  auto audit = store->DeleteOldAuditEntries(pass, auditEntryCutoff(now));
  if (!audit) {
    log.Error("cleanup audit log", {{"err", audit.error()}});
  } else if (*audit > 0) {
    log.Info("cleaned up old audit entries", {{"deleted", *audit}});
  }
  pass.Cancel();
}

}  // namespace nvr::api
