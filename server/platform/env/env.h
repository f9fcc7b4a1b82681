#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/platform/core/error.h"

namespace nvr::env {

// One environment variable bound to a field. An unset or empty variable takes
// `default_text`, parsed by the same rules.
struct Var {
  std::string_view name;
  std::variant<std::string*, int32_t*, bool*, double*, std::vector<std::string>*> target;
  std::string_view default_text;
};

using Getenv = std::function<const char*(const char*)>;

// Fills every target. Integers are decimal int32 with an optional sign;
// booleans are 1 t T TRUE true True 0 f F FALSE false False; floats are
// decimal numbers; lists split at every comma, items untrimmed, empty items
// kept. The error names every malformed variable:
//   NVR_A: invalid integer "abc"; NVR_B: invalid boolean "yes"
Status Bind(std::span<const Var> vars, const Getenv& getenv = ::getenv);

}  // namespace nvr::env
