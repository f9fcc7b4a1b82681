#pragma once

// Whole segment files into memory, for the remuxer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "server/platform/core/error.h"

namespace nvr::api {

// Fills `buf` (emptied first, its capacity kept for the next file) through
// `read` until it gives 0 or `limit` bytes are in. `sizeHint` (the file's
// size when known, else 0) sizes the buffer once, so a file does not take
// twice its size while it grows. A read failure is returned as it is.
Status readAll(std::vector<uint8_t>& buf, size_t limit, size_t sizeHint,
               const std::function<Result<size_t>(std::span<uint8_t>)>& read);

}  // namespace nvr::api
