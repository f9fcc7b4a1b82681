#pragma once

// The peer side of event-log replication: a peer asks for this node's
// highest local event id, then pulls the events after its cursor in pages.

#include "server/internal/api/http/reply.h"
#include "server/internal/storage/event_log.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"

namespace nvr::api {

inline constexpr int kSyncPageLimit = 1000;

struct syncHandlers : base {
  storage::EventLogStore* store = nullptr;

  // GET /internal/sync/seq: {"max_local_id": n}.
  void seq(http::ResponseWriter& w, http::Request& r) const;
  // GET /internal/sync/events?after=&limit=: the local events after "after"
  // (0 when malformed), at most "limit" (1..1000, else 1000) and at most
  // models::kSyncPageBytes of them beyond the first; [] when none.
  void events(http::ResponseWriter& w, http::Request& r) const;
};

}  // namespace nvr::api
