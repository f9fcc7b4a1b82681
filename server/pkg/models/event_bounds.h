#pragma once

// The sizes that bound what the replicated event log holds and what a sync
// page carries.

#include <cstddef>

#include "server/pkg/models/event_log.h"

namespace nvr::models {

// The most an event's type and payload together may hold. A larger event is
// refused before it is stored, whether written here or pulled from a peer, so
// that no event can fill a sync page or a peer's disk on its own.
inline constexpr size_t kMaxEventBytes = 256 << 10;
// The longest name a camera, camera group or floor plan takes, in bytes: a
// name travels in replicated events and audit entries to every node.
inline constexpr size_t kMaxNameBytes = 256;
// The most a sync page's events hold together (one event always fits).
inline constexpr size_t kSyncPageBytes = 4 << 20;
inline size_t EventBytes(const ClusterEvent& ev) { return ev.EventType.size() + ev.Payload.size(); }

}  // namespace nvr::models
