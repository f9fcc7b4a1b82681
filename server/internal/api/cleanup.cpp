#include "server/internal/api/cleanup.h"

namespace nvr::api {

void cleanupWorker::cleanup(const Context& ctx) const {
  if (!clock->Sleep(ctx, kCleanupFirstWait)) return;
  do {
    purge(ctx);
  } while (clock->Sleep(ctx, kCleanupInterval));
}

void cleanupWorker::purge(const Context& ctx) const {
  Context pass = ctx.WithTimeout(kCleanupTimeout);
  Time now = clock->Now();
  auto events = store->DeleteOldCameraEvents(pass, now - kCameraEventAge);
  if (!events) {
    log.Error("cleanup camera events", {{"err", events.error()}});
  } else if (*events > 0) {
    log.Info("cleaned up old camera events", {{"deleted", *events}});
  }
  auto audit = store->DeleteOldAuditEntries(
      pass, now - std::chrono::duration_cast<Time::duration>(kAuditEntryAge));
  if (!audit) {
    log.Error("cleanup audit log", {{"err", audit.error()}});
  } else if (*audit > 0) {
    log.Info("cleaned up old audit entries", {{"deleted", *audit}});
  }
  pass.Cancel();
}

}  // namespace nvr::api
