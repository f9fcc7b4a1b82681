#include "server/internal/vision/throttled_log.h"

#include <utility>
#include <vector>

namespace nvr::vision {

std::string clipped(std::string_view text) {
  if (text.size() <= kMaxPeerText) return std::string(text);
  size_t end = kMaxPeerText;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

throttledLog::throttledLog(log::Logger log, Clock& clock) : log_(std::move(log)), clock_(clock) {}

void throttledLog::Log(log::Level level, std::string_view msg,
                       std::initializer_list<log::Attr> attrs, std::source_location where) {
  int64_t suppressed = 0;
  {
    std::lock_guard lock(mu_);
    Clock::Steady now = clock_.SteadyNow();
    auto it = traces_.find(msg);
    if (it == traces_.end()) {
      it = traces_.emplace(std::string(msg), trace{.last = now}).first;
    } else if (now - it->second.last < kLogWindow) {
      ++it->second.suppressed;
      return;
    } else {
      it->second.last = now;
      suppressed = std::exchange(it->second.suppressed, 0);
    }
  }
  std::vector<log::Attr> all(attrs);
  all.emplace_back("suppressed", suppressed);
  log_.LogAttrs(level, msg, all, where);
}

}  // namespace nvr::vision
