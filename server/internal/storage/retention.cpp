/*
 * Deletes recorded segments in a background task, first to regain free space on each storage path
 * and then by age. Start launches a loop that sleeps until the next tick and runs one pass; the
 * pass has the index drop rows and then removes the files those rows named. The settings sit
 * behind a mutex and each pass works on its own copy, so they can change while it runs. Stop
 * cancels the shared context, which both the sleep and the deletion loops watch.
 */
#include "server/internal/storage/retention.h"

#include <algorithm>

namespace nvr::storage {

RetentionManager::RetentionManager(const Context& ctx, RetentionIndex& index, FileStore& files,
                                   RetentionConfig cfg, log::Logger log, Clock& clock)
    : cfg_(cfg),
      ctx_(ctx.WithCancel()),
      index_(index),
      files_(files),
      log_(std::move(log)),
      clock_(clock) {
  // An interval of zero would keep the tick loop in run from ever moving past the present.
  if (cfg_.CheckInterval <= std::chrono::nanoseconds::zero()) {
    cfg_.CheckInterval = kDefaultCheckInterval;
  }
  if (cfg_.DeleteBatchSize <= 0) cfg_.DeleteBatchSize = kDefaultDeleteBatchSize;
}

RetentionManager::~RetentionManager() { Stop(); }

Status RetentionManager::Start() {
  // The flag is never reset, so a manager that was stopped cannot be started again.
  if (started_.exchange(true)) return Fail("retention already started");
  task_.Go(log_, "retention", [this] {
    // Also after a fault that escapes run: a waiting Stop must not hang.
    struct signalDone {
      Context& done;
      ~signalDone() { done.Cancel(); }
    } signal{done_};
    run();
  });
  return Ok();
}

RetentionConfig RetentionManager::Config() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

void RetentionManager::UpdateConfig(const RetentionConfig& cfg) {
  std::lock_guard lock(mu_);
  // The other two fields keep their values: a config decoded from JSON has them at 0, which would
  // undo the constructor's defaults.
  cfg_.RetentionDays = cfg.RetentionDays;
  cfg_.MinFreePercent = cfg.MinFreePercent;
}

void RetentionManager::Stop() {
  ctx_.Cancel();
  // Without a start nothing ever cancels done_, so waiting on it would hang.
  if (started_) done_.Wait();
  task_.Join();
}

void RetentionManager::run() {
  const std::chrono::nanoseconds interval = Config().CheckInterval;
  Clock::Steady next = clock_.SteadyNow() + interval;
  while (clock_.Sleep(ctx_, next - clock_.SteadyNow())) {
    Guarded(&log_, "retention", [&] { pass(ctx_); });
    // Like a ticker: a pass that overran its interval drops the ticks it missed.
    Clock::Steady now = clock_.SteadyNow();
    // With a 30 s interval, a pass due at 30 s that ends at 95 s moves next through 60 and 90 to
    // 120.
    do next += interval;
    while (next <= now);
  }
}

void RetentionManager::pass(const Context& ctx) {
  if (ctx.Done()) return;
  // One copy serves both clean-ups, so an update in mid-pass cannot mix old and new rules.
  RetentionConfig cfg = Config();
  if (cfg.MinFreePercent > 0) cleanBySpace(ctx, cfg);
  if (cfg.RetentionDays > 0) cleanByAge(ctx, cfg);
}

void RetentionManager::cleanBySpace(const Context& ctx, const RetentionConfig& cfg) {
  if (ctx.Done()) return;
  auto stats = files_.Stats();
  if (!stats) {
    log_.Warn("retention: disk space check", {{"err", stats.error()}});
    return;
  }
  for (const StoreStats& s : *stats) {
    if (ctx.Done()) return;
    if (s.TotalBytes == 0) continue;  // includes paths whose statistics failed
    double freePercent = double(s.FreeBytes) / double(s.TotalBytes) * 100;
    if (freePercent >= cfg.MinFreePercent) continue;
    // Aims two points above the minimum, so that the path does not drop below it again at once.
    // With a minimum of 10, 1000 bytes in total and 50 free, the target is 120 and 70 bytes are
    // needed.
    auto target = uint64_t((cfg.MinFreePercent + 2) / 100 * double(s.TotalBytes));
    // Keeps the unsigned subtraction below from wrapping.
    if (target <= s.FreeBytes) continue;
    uint64_t needBytes = target - s.FreeBytes;
    Reclaimed r = reclaim(ctx, s.Path, needBytes, cfg.DeleteBatchSize);
    if (r.deleted > 0) {
      log_.Info("retention: deleted segments", {{"path", s.Path},
                                                {"count", r.deleted},
                                                {"freed_bytes", r.freedBytes},
                                                {"need_bytes", needBytes}});
    }
  }
}

RetentionManager::Reclaimed RetentionManager::reclaim(const Context& ctx, const std::string& path,
                                                      uint64_t needBytes, int batchSize) {
  Reclaimed r;
  uint64_t removedBytes = 0;  // of the files that were actually removed
  while (r.freedBytes < needBytes && r.deleted < kMaxDeletesPerPath && !ctx.Done()) {
    // The last batch shrinks to fit the cap: after 19,980 deletions a batch size of 50 becomes 20.
    int limit = std::min(batchSize, kMaxDeletesPerPath - r.deleted);
    auto rows = index_.DeleteOldestSegmentsOnPath(ctx, path, limit);
    if (!rows) {
      log_.Error("retention: delete oldest segments", {{"err", rows.error()}, {"path", path}});
      break;
    }
    if (!rows->has_value() || (*rows)->empty()) {
      log_.Warn("retention: no more segments to delete but disk still low",
                {{"path", path}, {"freed_bytes", r.freedBytes}, {"need_bytes", needBytes}});
      break;
    }
    for (const models::Segment& seg : **rows) {
      bool removed = deleteFile(seg.StorageKey);
      // A negative size would turn into a huge unsigned number and end the loop early.
      if (seg.FileSize > 0) {
        r.freedBytes += uint64_t(seg.FileSize);
        if (removed) removedBytes += uint64_t(seg.FileSize);
      }
    }
    // Counts rows of size 0 too, so the cap ends the loop even when no bytes add up.
    r.deleted += int((*rows)->size());
  }
  // The rows of files that could not be removed are gone all the same, so the disk stays
  // fuller than this pass counted; make the difference visible.
  if (removedBytes < r.freedBytes) {
    log_.Warn("retention: freed less than counted",
              {{"path", path}, {"counted_bytes", r.freedBytes}, {"removed_bytes", removedBytes}});
  }
  return r;
}

void RetentionManager::cleanByAge(const Context& ctx, const RetentionConfig& cfg) {
  // UTC has no daylight saving, so calendar days are whole 24-hour days.
  Time cutoff = clock_.Now() - std::chrono::days(cfg.RetentionDays);
  DeleteCount result = index_.DeleteSegmentsBefore(
      ctx, cutoff, [this](const std::vector<models::Segment>& batch) -> Status {
        for (const models::Segment& seg : batch) deleteFile(seg.StorageKey);
        return Ok();
      });
  // Checked apart from the count, so a run that deleted some segments and then failed logs both.
  if (result.Err) log_.Error("retention: time-based delete", {{"err", *result.Err}});
  if (result.Count > 0) {
    log_.Info("retention: time-based deleted segments",
              {{"count", result.Count}, {"before", cutoff}});
  }
}

bool RetentionManager::deleteFile(const std::string& key) {
  Status st = files_.Delete(key);
  if (!st) log_.Warn("retention: delete file", {{"err", st.error()}, {"key", key}});
  return bool(st);
}

}  // namespace nvr::storage
