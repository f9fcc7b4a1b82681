#pragma once

#include <string>
#include <string_view>

#include "server/platform/core/error.h"

namespace nvr::net {

// Decodes %XX escapes (and '+' as a blank when asked, for query strings).
// A bad escape fails with "invalid URL escape \"%zz\"".
Result<std::string> PercentDecode(std::string_view s, bool plusIsSpace = false);

}  // namespace nvr::net
