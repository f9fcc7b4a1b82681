#pragma once

// The apply rules of the replicated event types: how a node brings its own
// database (and, for a deleted camera, its capture) in line with an event
// from a peer, and whether the event calls for a rebalance.

#include <optional>

#include "server/internal/cluster/rebalancer.h"
#include "server/internal/storage/storage.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/logger/throttle.h"
#include "server/pkg/models/event_log.h"
#include "server/platform/core/context.h"

namespace nvr::cluster {

// What the rules write through.
struct ApplyTarget {
  storage::Storage& store;
  CameraScheduler& capture;
  const log::Logger& log;
  // For every line a peer's events can cause at will (payloads that do not
  // decode, store operations that fail).
  log::Throttle& throttle;
};

// Runs the rule of ev's type once: true asks for a rebalance, nothing means
// the type has no rule. A payload that does not decode is logged and gives
// false; a failed store operation is logged and the rule's usual value is
// returned.
std::optional<bool> ApplyEvent(const Context& ctx, const ApplyTarget& t,
                               const models::ClusterEvent& ev);

// True when the log holds a later event about the same thing (same compaction
// key; later by creation time, then origin and sequence number). Such an
// event must not be applied: it may be an old one pulled again after
// compaction had removed it here, and applying it would bring back what the
// later event changed or deleted.
Result<bool> Superseded(const Context& ctx, storage::EventLogStore& events,
                        const models::ClusterEvent& ev);

}  // namespace nvr::cluster
