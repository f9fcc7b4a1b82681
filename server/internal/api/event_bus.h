#pragma once

// What the endpoints ask of the event bus. Every change the cluster replicates
// is recorded in the node's event log through it, so that peers pull it. The
// bus reports nothing back: a change whose event is lost stays stored here
// and the bus logs why.

#include <string_view>

#include "server/internal/api/audit.h"
#include "server/pkg/models/json.h"
#include "server/platform/core/context.h"

namespace nvr::api {

// appendClusterEvent (from clusterEventAppender) records a change only;
// peers fetch it at their next pull of the log.
class EventBus : public clusterEventAppender {
 public:
  // Records the change and announces it to the peers at once. `payload` is
  // the JSON form of the event type's payload record.
  virtual void broadcastEvent(const Context& ctx, std::string_view eventType,
                              const models::Json& payload) = 0;
};

}  // namespace nvr::api
