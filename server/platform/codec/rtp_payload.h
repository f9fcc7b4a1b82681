#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "server/platform/codec/rtp.h"

namespace nvr::codec::detail {

// The codec-independent part of the video packetisers.

// Splits `nal` after its `skip` header bytes into fragmentation units of at
// most `mtu` bytes: each is `prefix`, then the FU header (start and end bits
// with `type`), then its piece.
void AppendFragments(std::vector<Bytes>& out, ByteView nal, size_t skip,
                     std::span<const uint8_t> prefix, uint8_t type, size_t mtu);

// Appends each unit of `run` with its 16-bit length, as aggregation packets carry them.
void AppendAggregated(Bytes& packet, std::span<const ByteView> run);

}  // namespace nvr::codec::detail
