#pragma once

// The shared state of the route handlers: the node's services as the API
// reaches them, the parts the node builds for the API and the limiters the
// API server keeps. Apart from the membership cache and the objects that
// lock themselves (hub, limiters, cluster service), nothing here is written
// after start-up.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/api/cameras/camera_group_cache.h"
#include "server/internal/api/cameras/camera_service.h"
#include "server/internal/api/cluster/cluster_identity.h"
#include "server/internal/api/cluster/cluster_membership.h"
#include "server/internal/api/cluster/metrics_endpoints.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/api/http/ws_sessions.h"
#include "server/internal/api/push/event_bus.h"
#include "server/internal/api/push/hub.h"
#include "server/internal/api/recordings/export_limiter.h"
#include "server/internal/api/services.h"
#include "server/internal/auth/client_auth.h"
#include "server/internal/auth/rate_limiter.h"
#include "server/internal/capture/capturer.h"
#include "server/internal/discovery/discovery.h"
#include "server/internal/storage/file_store.h"
#include "server/internal/storage/retention.h"
#include "server/internal/storage/storage.h"
#include "server/internal/timesync/clock_sync.h"
#include "server/pkg/models/incident.h"
#include "server/pkg/models/json.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/core/channel.h"
#include "server/platform/core/context.h"
#include "server/platform/net/descriptor_budget.h"
#include "server/platform/sys/volumes.h"

namespace nvr::api {

// Login and first setup: 10 a minute per client IP, 10 at once.
inline constexpr double kClientAuthRate = 1.0 / 6;
inline constexpr int kClientAuthBurst = 10;
// Network scans: one every 2 s per client IP, 30 at once.
inline constexpr double kHeavyRate = 0.5;
inline constexpr int kHeavyBurst = 30;

struct handlers : base {
  EventBus* eb = nullptr;
  Context appCtx;
  models::UUID nodeID;
  cameraService* cameras = nullptr;
  storage::Storage* store = nullptr;
  storage::LocalFileStore* fileStore = nullptr;  // null: no local files
  Cluster* cls = nullptr;
  Streamer* stream = nullptr;
  discovery::Discoverer* disc = nullptr;
  storage::RetentionManager* retention = nullptr;
  timesync::ClockSync* timeSync = nullptr;
  wsHub* clientWSHub = nullptr;
  auth::rateLimiter* heavyLimiter = nullptr;
  wsSessionLimit* wsSessions = nullptr;
  // The places of the descriptors that clients hold; null: no limit.
  net::DescriptorBudget* budget = nullptr;
  std::chrono::milliseconds segmentWriteTimeout{};  // each piece of a served segment file
  // One export per node at a time: holding the slot is a value in it.
  Channel<bool>* exportSem = nullptr;
  byteRateLimiter* exportLimiter = nullptr;  // null: unlimited
  TunnelClient* tunnel = nullptr;            // null: no relay configured
  VisionReconcileFunc visionReconcile;       // empty: no analyzer
  VisionPrimitivesFunc visionPrimitives;     // empty: no analyzer
  IncidentEngine* incidentEngine = nullptr;
  clusterService* cluster = nullptr;
  cameraGroupCache* groupMap = nullptr;
  std::string rtspRelayAddr;
  std::string rtspAdvertiseEnv;

  // The camera's camera-group ids, for scoping a push (see cameraGroupCache).
  std::vector<models::UUID> getCameraGroupIDs(const models::UUID& cameraID) const;
  std::string getClusterSecret() const;
  std::string getClusterID() const;

  // `type` with `payload` to the clients allowed to see the camera.
  void broadcastScoped(std::string_view type, const models::Json& payload,
                       const models::UUID& cameraID) const;
  // `type` with the incident to the clients allowed to see its camera, to
  // every client when it names none.
  void broadcastIncident(std::string_view type, const models::Incident& inc) const;
  // The incident engine's delivery: the push, then the replicated event.
  void deliverIncident(const models::Incident& inc, bool isNew) const;
};

}  // namespace nvr::api
