/*
 * Decides whether a client may make another request by comparing one stored instant with the
 * steady clock. A request finds or creates the client's entry under its shard's lock, drops that
 * lock, then takes a token under the entry's own lock, so the two are not held together. A
 * background task drops entries whose last request, allowed or refused, is too old.
 */
#include "server/internal/auth/rate_limiter.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace nvr::auth {

namespace {

constexpr int64_t kForever = std::numeric_limits<int64_t>::max();

int64_t nanos(Clock::Steady t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? kForever : sum;
}

int64_t intervalOf(double rps) {
  // Negated so that NaN, like a zero or negative rate, gives an endless interval.
  if (!(rps > 0)) return kForever;
  const double ns = std::round(1e9 / rps);
  return ns >= 9e18 ? kForever : std::max<int64_t>(1, int64_t(ns));
}

int64_t toleranceOf(int64_t interval, int burst) {
  int64_t product;
  if (burst <= 1) return 0;
  return __builtin_mul_overflow(interval, int64_t(burst - 1), &product) ? kForever : product;
}

}  // namespace

rateLimiter::rateLimiter(double rps, int burst, Clock& clock, std::chrono::nanoseconds ttl)
    : interval_(intervalOf(rps)),
      tolerance_(toleranceOf(interval_, burst)),
      never_(burst <= 0),
      clock_(clock),
      ttl_(ttl) {}

rateLimiter::~rateLimiter() { Stop(); }

rateLimiter::shard& rateLimiter::shardOf(std::string_view ip) {
  return shards_[std::hash<std::string_view>{}(ip) % kShards];
}

bool rateLimiter::allow(std::string_view ip) {
  const int64_t now = nanos(clock_.SteadyNow());
  std::shared_ptr<visitor> v;
  {
    shard& s = shardOf(ip);
    std::lock_guard lock(s.mu);
    auto [it, inserted] = s.visitors.try_emplace(std::string(ip));
    if (inserted) {
      it->second = std::make_shared<visitor>();
      it->second->fullAt = now;
      it->second->lastSeen.store(now);  // before the clean-up can see it
    }
    // The shared pointer keeps the bucket alive if a sweep erases the entry after the lock is
    // released.
    v = it->second;
  }
  v->lastSeen.store(now);
  return take(*v, now);
}

bool rateLimiter::take(visitor& v, int64_t now) {
  std::lock_guard lock(v.mu);
  const int64_t from = std::max(v.fullAt, now);
  // With 0.5 per second and a burst of 30, tolerance_ is 58 s: the 30th request at one instant
  // finds fullAt 58 s ahead and passes, the 31st finds 60 s and is refused, leaving fullAt alone.
  if (never_ || from - now > tolerance_) return false;
  v.fullAt = saturatingAdd(from, interval_);
  return true;
}

Status rateLimiter::startCleanup(const Context& stop) {
  std::lock_guard lock(startMu_);
  if (started_) return Fail("rate limiter clean-up already started");
  started_ = true;
  stop_ = stop.WithCancel();
  task_.Go(nullptr, "rate limiter cleanup", [this, ctx = stop_] {
    while (clock_.Sleep(ctx, kCleanupInterval)) sweep();
  });
  return Ok();
}

void rateLimiter::Stop() {
  {
    std::lock_guard lock(startMu_);
    stop_.Cancel();
  }
  // Joined after startMu_ is released, so a sweep still running does not hold that lock up.
  task_.Join();
}

void rateLimiter::sweep() {
  const int64_t cutoff = nanos(clock_.SteadyNow()) - ttl_.count();
  for (shard& s : shards_) {
    std::lock_guard lock(s.mu);
    std::erase_if(s.visitors,
                  [&](const auto& entry) { return entry.second->lastSeen.load() < cutoff; });
  }
}

}  // namespace nvr::auth
