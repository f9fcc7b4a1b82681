#include "server/internal/cluster/compaction.h"

#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "server/pkg/models/compaction_key.h"

namespace nvr::cluster {

namespace {

// The same date and time of day `years` calendar years earlier. A day that
// the target year lacks (29 February) rolls over into the next month, which
// is what sys_days does with a date whose day is past the month's end.
Time yearsBefore(Time t, int years) {
  using namespace std::chrono;
  sys_days day = floor<days>(t);
  year_month_day earlier = year_month_day(day) - std::chrono::years(years);
  return sys_days(earlier) + (t - day);
}

}  // namespace

Compactor::Compactor(storage::EventLogStore& events, log::Logger log, Clock& clock)
    : events_(events), log_(std::move(log)), clock_(clock) {}

void Compactor::Run(const Context& ctx) {
  while (clock_.Sleep(ctx, kInterval)) {
    CompactionPass pass = Compact(ctx);
    if (!pass.status)
      log_.Error("cluster events compaction failed", {{"err", pass.status.error()}});
    if (pass.deleted > 0) log_.Info("cluster events compacted", {{"deleted", pass.deleted}});
  }
}

CompactionPass Compactor::Compact(const Context& ctx) {
  const Time now = clock_.Now();
  const Time auditLimit = yearsBefore(now, kAuditYears);
  const Time supersededLimit = now - kSupersededAge;

  CompactionPass pass;
  // Rows stored during the pass lie above the first page and are not visited.
  std::unordered_set<std::string> seen;
  std::vector<int64_t> waiting;
  auto flush = [&]() -> Status {
    Result<int64_t> n = events_.DeleteEventsByLocalIDs(ctx, waiting);
    if (!n) return Fail(n.error());
    pass.deleted += *n;
    waiting.clear();
    return Ok();
  };
  auto queue = [&](const models::ClusterEvent& ev) -> Status {
    waiting.push_back(ev.LocalID);
    return waiting.size() >= kDeleteBatch ? flush() : Ok();
  };

  int64_t cursor = std::numeric_limits<int64_t>::max();
  while (true) {
    if (auto err = ctx.Err()) {
      pass.status = Fail(*err);
      return pass;
    }
    Result<storage::MaybeList<models::ClusterEvent>> page =
        events_.ListEventsBefore(ctx, cursor, kPageSize);
    if (!page) {
      pass.status = Fail(page.error());
      return pass;
    }
    if (!page->has_value() || (*page)->empty()) break;
    for (const models::ClusterEvent& ev : **page) {
      cursor = ev.LocalID;
      Status s = Ok();
      if (ev.EventType == models::kEventAuditLogEntry) {
        if (ev.CreatedAt < auditLimit) s = queue(ev);
      } else if (std::optional<std::string> key = models::CompactKey(ev)) {
        // The first event met about a thing is the newest in this log's order.
        if (!seen.insert(std::move(*key)).second && ev.CreatedAt < supersededLimit) s = queue(ev);
      }
      if (!s) {
        pass.status = std::move(s);
        return pass;
      }
    }
    if ((*page)->size() < size_t(kPageSize)) break;
  }
  if (!waiting.empty()) pass.status = flush();
  return pass;
}

}  // namespace nvr::cluster
