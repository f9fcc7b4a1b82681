#pragma once

// The bound on the names that the camera group and floor plan routes take:
// a name travels in replicated events and audit entries to every node.

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "server/pkg/models/event_bounds.h"

namespace nvr::api {

inline const std::string kNameTooLong =
    fmt::format("name must be at most {} characters", models::kMaxNameBytes);

inline bool nameTooLong(std::string_view name) { return name.size() > models::kMaxNameBytes; }

}  // namespace nvr::api
