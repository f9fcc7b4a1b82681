#pragma once

// The process's limit on open files.

#include <cstdint>

#include "server/platform/core/error.h"

namespace nvr::sys {

struct OpenFileLimit {
  uint64_t soft = 0;  // in force
  uint64_t hard = 0;  // what the soft limit may be raised to
};

Result<OpenFileLimit> GetOpenFileLimit();
// Raises the soft limit to the hard one (a service's inherited soft limit is
// often 1,024); the limits in force after.
Result<OpenFileLimit> RaiseOpenFileLimit();

}  // namespace nvr::sys
