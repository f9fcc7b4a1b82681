#include "server/internal/api/cluster/sync_endpoints.h"

#include <charconv>
#include <limits>
#include <string>

#include "server/pkg/models/event_bounds.h"

namespace nvr::api {

namespace {

// The whole text as a decimal number, else 0; a number beyond the 64-bit
// range as the nearest end of it.
int64_t queryNumber(const http::Request& r, std::string_view name) {
  std::string text = r.Query(name);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (end != text.data() + text.size() || text.empty()) return 0;
  if (ec == std::errc::result_out_of_range)
    return text.starts_with('-') ? std::numeric_limits<int64_t>::min()
                                 : std::numeric_limits<int64_t>::max();
  return ec == std::errc() ? v : 0;
}

}  // namespace

void syncHandlers::seq(http::ResponseWriter& w, http::Request& r) const {
  Result<int64_t> max = store->MaxLocalID(r.Ctx());
  if (!max) return internalError(w, "sync seq", max.error());
  json(w, nvr::json::Sorted{{"max_local_id", *max}});
}

void syncHandlers::events(http::ResponseWriter& w, http::Request& r) const {
  int64_t after = queryNumber(r, "after");
  int64_t limit = queryNumber(r, "limit");
  if (limit < 1 || limit > kSyncPageLimit) limit = kSyncPageLimit;
  auto events =
      store->ListSyncPage(r.Ctx(), after, static_cast<int>(limit), models::kSyncPageBytes);
  if (!events) return internalError(w, "sync events", events.error());
  json(w, *events);
}

}  // namespace nvr::api
