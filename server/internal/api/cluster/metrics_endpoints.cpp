/*
 * Serves a node's current and past metrics as JSON. The proxy routes let forNode choose between a
 * local answer and the peer, while the internal ones answer locally, so a forwarded request goes
 * no further. Both history routes share metricsHistory.
 */
#include "server/internal/api/cluster/metrics_endpoints.h"

#include <fmt/format.h>

namespace nvr::api {

void metricsHandlers::proxyNodeMetrics(http::ResponseWriter& w, http::Request& r) const {
  forNode(w, r, "/internal/metrics/system", [&] { internalSystemMetrics(w, r); });
}

void metricsHandlers::proxyNodeMetricsHistory(http::ResponseWriter& w, http::Request& r) const {
  forNode(w, r, "/internal/metrics/history", [&] { metricsHistory(w, r); });
}

void metricsHandlers::internalSystemMetrics(http::ResponseWriter& w, http::Request&) const {
  json(w, metrics->Current());
}

void metricsHandlers::internalMetricsHistory(http::ResponseWriter& w, http::Request& r) const {
  metricsHistory(w, r);
}

void metricsHandlers::metricsHistory(http::ResponseWriter& w, http::Request& r) const {
  auto from = ParseTime(r.Query("from"));
  if (!from) return error(w, fmt::format("invalid 'from': {}", from.error().Message()), 400);
  auto to = ParseTime(r.Query("to"));
  if (!to) return error(w, fmt::format("invalid 'to': {}", to.error().Message()), 400);
  if (!(*from < *to)) return error(w, "'from' must be before 'to'", 400);
  // Only the start moves: April 1 to May 1 becomes April 24 to May 1. It runs after the order
  // check, so the window is never empty.
  if (*to - *from > kMaxMetricsWindow) *from = *to - kMaxMetricsWindow;
  auto samples = metrics->History(*from, *to);
  if (!samples) return error(w, samples.error(), 500);
  json(w, *samples);
}

}  // namespace nvr::api
