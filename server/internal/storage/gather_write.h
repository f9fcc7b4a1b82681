#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace nvr::storage {

// One writev(2): the bytes it wrote, or -1 with errno set.
using WritevCall = std::function<ssize_t(const iovec* iov, int count)>;

struct GatherWritten {
  size_t bytes = 0;  // written, from the start of the first piece on
  int err = 0;       // errno of the call that failed; 0 when none did
};

// Bytes handed to one writev at most. Measured on the segment close when it
// went through the page cache (now only where direct writes are refused):
// one call for a whole fragment of a few MiB cost one and a half to two times
// the CPU of the same bytes in 64 KiB calls, all of it in the kernel's copy
// into the page cache (apparently the large folios a large write gets are
// slower to fill), and smaller calls gained nothing.
inline constexpr size_t kGatherCallBytes = 64 << 10;

// Writes the pieces in order through `writev`, at most IOV_MAX of them and
// kGatherCallBytes a call, going on after EINTR and after a partial write,
// which can end inside a piece. Stops at the first failure, or at a call that
// writes nothing, so nothing after it is written.
GatherWritten WriteGathered(std::span<const std::span<const uint8_t>> pieces,
                            const WritevCall& writev);

}  // namespace nvr::storage
