#include "server/pkg/logger/throttle.h"

#include <utility>

namespace nvr::log {

std::optional<int64_t> Throttle::Admit(std::string_view kind) {
  const Clock::Steady now = clock_.SteadyNow();
  std::lock_guard lock(mu_);
  auto it = traces_.find(kind);
  if (it == traces_.end()) {
    traces_.emplace(std::string(kind), trace{now, 0});
    return 0;
  }
  trace& t = it->second;
  if (now - t.passed < window_) {
    ++t.left;
    return std::nullopt;
  }
  t.passed = now;
  return std::exchange(t.left, 0);
}

void Throttle::LogAttrs(const Logger& log, Level level, std::string_view msg,
                        std::vector<Attr> attrs, std::source_location where) {
  if (!log.Enabled(level)) return;
  std::optional<int64_t> left = Admit(msg);
  if (!left) return;
  attrs.emplace_back("suppressed", *left);
  log.LogAttrs(level, msg, attrs, where);
}

}  // namespace nvr::log
