#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "server/internal/capture/capture.h"
#include "server/platform/core/clock.h"

namespace nvr::capture {

// How long a camera's event of this type stays quiet after one was passed on;
// nothing for types that are never suppressed.
std::optional<std::chrono::seconds> debounceWindow(std::string_view eventType);

// Passes events to `inner`, except a debounced type that the same camera
// passed on less than its window ago: that one is dropped, not delayed, and
// does not extend the window. Safe to call from many tasks at once.
EventFunc wrapEventDebounce(EventFunc inner, Clock& clock = Clock::Real());

}  // namespace nvr::capture
