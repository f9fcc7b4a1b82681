/*
 * Replays lists of request times against Debounce on made-up clock values, so nothing sleeps, and
 * compares the moments it fires with the expected ones. The cases cover both limits: the quiet
 * time after the last request and the ceiling on delaying a burst.
 */
#include "server/internal/cluster/rebalancer.h"

#include <gtest/gtest.h>

#include <vector>

namespace nvr::cluster {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// Feeds requests at the given offsets and returns the offsets at which bursts
// fire; a request at the very instant of a firing opens the next burst.
std::vector<ms> firings(const std::vector<ms>& requests) {
  const Clock::Steady start{std::chrono::hours(1)};
  Debounce d(Rebalancer::kDebounce, Rebalancer::kMaxDelay);
  std::vector<ms> out;
  size_t next = 0;
  // Each pass uses up one request or records one firing, so the loop ends when the requests are
  // spent and Reset has left nothing pending.
  while (true) {
    std::optional<Clock::Steady> at = d.FireAt();
    if (next < requests.size() && (!at || start + requests[next] < *at)) {
      d.Request(start + requests[next++]);
      continue;
    }
    if (!at) return out;
    out.push_back(std::chrono::duration_cast<ms>(*at - start));
    d.Reset();
  }
}

// The end is included: every(40ms, 360ms) gives ten times, 0 to 360.
std::vector<ms> every(ms step, ms until) {
  std::vector<ms> out;
  for (ms t{0}; t <= until; t += step) out.push_back(t);
  return out;
}

TEST(Debounce, MergesBurstsOfRequests) {
  struct Case {
    std::string_view name;
    std::vector<ms> requests, fired;
  };
  // In the 400 ms case the second burst opens at 5200, so its ceiling is 10200; the third opens at
  // 10400 and its last request at 12000 fires at 12500.
  for (const Case& c : {
           Case{"nothing asked", {}, {}},
           Case{"one request", {0ms}, {500ms}},
           Case{"ten within 400 ms: one pass 500 ms after the last", every(40ms, 360ms), {860ms}},
           Case{"a request every 400 ms: a pass every 5 s",
                every(400ms, 12000ms),
                {5000ms, 10200ms, 12500ms}},
           Case{"two bursts apart", {0ms, 100ms, 2000ms}, {600ms, 2500ms}},
           Case{"the ceiling counts from the first request of a burst",
                {0ms, 450ms, 900ms, 1350ms, 1800ms, 2250ms, 2700ms, 3150ms, 3600ms, 4050ms, 4500ms,
                 4950ms, 5400ms},
                {5000ms, 5900ms}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firings(c.requests), c.fired);
  }
}

}  // namespace
}  // namespace nvr::cluster
