/*
 * Keeps the wording of the drop warning out of the Queue template, whose item type it doesn't
 * need.
 */
#include "server/pkg/async/queue.h"

#include <fmt/format.h>

namespace nvr::async::detail {

void warnDropped(const log::Logger& log, std::string_view name, std::span<const log::Attr> attrs) {
  log.LogAttrs(log::Level::Warn, fmt::format("{}: queue full, dropping", name), attrs);
}

}  // namespace nvr::async::detail
