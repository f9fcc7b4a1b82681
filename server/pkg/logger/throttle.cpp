/*
 * Writes a message only when the throttle admits it; a disabled level returns first, so it neither
 * uses up the window nor counts as suppressed.
 */
#include "server/pkg/logger/throttle.h"

namespace nvr::log {

void Throttle::LogAttrs(const Logger& log, Level level, std::string_view msg,
                        std::vector<Attr> attrs, std::source_location where) {
  if (!log.Enabled(level)) return;
  std::optional<int64_t> left = Admit(msg);
  if (!left) return;
  attrs.emplace_back("suppressed", *left);
  log.LogAttrs(level, msg, attrs, where);
}

}  // namespace nvr::log
