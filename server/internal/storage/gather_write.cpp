/*
 * Turns a list of byte pieces into bounded writev calls, resuming from a cursor of piece index and
 * offset that moves by what each call reports as written.
 */
#include "server/internal/storage/gather_write.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

namespace nvr::storage {

GatherWritten WriteGathered(std::span<const std::span<const uint8_t>> pieces,
                            const WritevCall& writev) {
  GatherWritten out;
  std::array<iovec, IOV_MAX> iov;
  // The first piece not yet written whole, and how much of it was.
  size_t next = 0, partial = 0;
  while (next < pieces.size()) {
    int count = 0;
    size_t batch = 0;
    for (size_t i = next; i < pieces.size() && count < IOV_MAX && batch < kGatherCallBytes; ++i) {
      auto piece = i == next ? pieces[i].subspan(partial) : pieces[i];
      // Cuts the piece to the room left: 70000 bytes alone go out as 65536, then 4464.
      piece = piece.first(std::min(piece.size(), kGatherCallBytes - batch));
      if (piece.empty()) continue;
      batch += piece.size();
      iov[size_t(count++)] = {const_cast<uint8_t*>(piece.data()), piece.size()};
    }
    if (count == 0) break;  // only empty pieces were left
    ssize_t n = writev(iov.data(), count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.err = errno;
      return out;
    }
    if (n == 0) return out;
    out.bytes += size_t(n);
    for (size_t left = size_t(n); left > 0 && next < pieces.size();) {
      size_t rest = pieces[next].size() - partial;
      // An exact fit falls through to the advance, so the cursor never rests at the end of a
      // finished piece; an empty piece has a rest of 0 and is passed too.
      if (left < rest) {
        partial += left;
        break;
      }
      left -= rest;
      ++next;
      partial = 0;
    }
  }
  return out;
}

}  // namespace nvr::storage
