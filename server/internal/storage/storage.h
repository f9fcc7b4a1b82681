#pragma once

// The whole store of the node database: the sum of the aggregates, held only
// by the node. Every other user takes the narrow interface of the aggregate
// it needs (cameras.h, segments.h, users.h, ...).

#include <memory>

#include "server/internal/storage/audit.h"
#include "server/internal/storage/camera_groups.h"
#include "server/internal/storage/cameras.h"
#include "server/internal/storage/config.h"
#include "server/internal/storage/db.h"
#include "server/internal/storage/event_log.h"
#include "server/internal/storage/incidents.h"
#include "server/internal/storage/nodes.h"
#include "server/internal/storage/results.h"
#include "server/internal/storage/segments.h"
#include "server/internal/storage/users.h"

namespace nvr::storage {

// All operations of the store.
class Storage : public ConfigStore,
                public GroupStore,
                public AccountStore,
                public CameraStore,
                public CameraGroupStore,
                public SegmentStore,
                public RetentionIndex,
                public SegmentPathStore,
                public NodeStore,
                public EventLogStore,
                public AuditStore,
                public MetricsStore,
                public IncidentStore {
 public:
  // One method serves both interfaces; name it through SegmentStore.
  using SegmentStore::CreateSegment;
  using SegmentStore::DeleteSegmentsBefore;
};

// Wraps the pool as the store. The store keeps no cache and no lock of its
// own; every call takes a connection from the pool.
std::unique_ptr<Storage> New(std::shared_ptr<Pool> pool);

}  // namespace nvr::storage
