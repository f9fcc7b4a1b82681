#pragma once

// Camera ownership by rendezvous hashing: every node that sees the same
// members picks the same owner, and a member joining or leaving moves only the
// cameras it wins or loses.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "server/pkg/models/uuid.h"

namespace nvr::cluster {

// A live member of the cluster as assignment sees it.
struct Member {
  std::string Name;
  // The node id from the member's metadata; nil when it has none readable
  // (and the member is not the local one).
  models::UUID NodeID;

  bool operator==(const Member&) const = default;
};

// FNV-1a 64 over the camera id's 16 bytes and then the member name, finished
// with the SplitMix64 mixer.
uint64_t RendezvousScore(const models::UUID& cameraID, std::string_view memberName);

// The member with the highest score for the camera; on equal scores the one
// whose name sorts first in byte order, whatever the order of `members`.
// Null when there are no members.
const Member* AssignMember(std::span<const Member> members, const models::UUID& cameraID);

}  // namespace nvr::cluster
