#include "server/internal/auth/rate_limiter.h"

#include <algorithm>
#include <functional>

namespace nvr::auth {

namespace {
int64_t nanos(Clock::Steady t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

rateLimiter::rateLimiter(double rps, int burst, Clock& clock, std::chrono::nanoseconds ttl)
    : rps_(rps), burst_(burst), clock_(clock), ttl_(ttl) {}

rateLimiter::~rateLimiter() { Stop(); }

rateLimiter::shard& rateLimiter::shardOf(std::string_view ip) {
  return shards_[std::hash<std::string_view>{}(ip) % kShards];
}

bool rateLimiter::allow(std::string_view ip) {
  const Clock::Steady now = clock_.SteadyNow();
  std::shared_ptr<visitor> v;
  {
    shard& s = shardOf(ip);
    std::lock_guard lock(s.mu);
    auto [it, inserted] = s.visitors.try_emplace(std::string(ip));
    if (inserted) {
      it->second = std::make_shared<visitor>();
      it->second->tokens = burst_;
      it->second->refilled = now;
    }
    v = it->second;
  }
  v->lastSeen.store(nanos(now));
  return take(*v, now);
}

bool rateLimiter::take(visitor& v, Clock::Steady now) {
  std::lock_guard lock(v.mu);
  if (now > v.refilled) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - v.refilled);
    v.tokens = std::min(double(burst_), v.tokens + double(elapsed.count()) * rps_ / 1e9);
    v.refilled = now;
  }
  if (v.tokens < 1) return false;
  v.tokens -= 1;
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
