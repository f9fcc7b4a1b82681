#pragma once

// The metadata each node advertises in the gossip membership: version 1, the
// node id's 16 bytes, the API port (big-endian) and the API base address.

#include <cstdint>
#include <string>
#include <string_view>

#include "server/pkg/models/uuid.h"
#include "server/platform/gossip/types.h"

namespace nvr::cluster {

inline constexpr uint8_t kMetaVersion = 1;

gossip::Bytes EncodeNodeMeta(const models::UUID& nodeID, uint16_t syncPort,
                             std::string_view apiAddress);
// Nil, 0 and empty for metadata of another version or too short to hold the
// field.
models::UUID NodeIDFromMeta(const gossip::Bytes& meta);
uint16_t SyncPortFromMeta(const gossip::Bytes& meta);
std::string APIAddressFromMeta(const gossip::Bytes& meta);

}  // namespace nvr::cluster
