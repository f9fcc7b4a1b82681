/*
 * Answers two read-only sync requests from the store: the highest local ID, and a page of cluster
 * events after a given ID. A malformed number in the query falls back to a default instead of
 * failing the request, while a store error ends in internalError.
 */
#include "server/internal/api/sync_endpoints.h"

#include <charconv>
#include <string>

namespace nvr::api {

namespace {

// The whole text as a decimal number, else 0.
int64_t queryNumber(const http::Request& r, std::string_view name) {
  std::string text = r.Query(name);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // "12x" parses as 12 but stops before the end, so it gives 0.
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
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
  // A missing limit arrives as 0 and gets the full page size.
  if (limit < 1 || limit > kSyncPageLimit) limit = kSyncPageLimit;
  auto events = store->ListEventsSince(r.Ctx(), after, static_cast<int>(limit));
  if (!events) return internalError(w, "sync events", events.error());
  json(w, events->value_or(std::vector<models::ClusterEvent>{}));
}

}  // namespace nvr::api
