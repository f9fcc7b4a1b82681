#pragma once

// The API server: the node's one HTTP listener, serving the client API under
// "/client-api/", the node-to-node API under "/internal/" and "/health"
// behind one chain of request stage, path router and authentication.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/internal/api/accounts/audit.h"
#include "server/internal/api/accounts/audit_endpoint.h"
#include "server/internal/api/cameras/camera_group_cache.h"
#include "server/internal/api/cameras/cleanup.h"
#include "server/internal/api/cluster/cluster_identity.h"
#include "server/internal/api/cluster/cluster_membership.h"
#include "server/internal/api/cluster/metrics_endpoints.h"
#include "server/internal/api/cluster/peer_client.h"
#include "server/internal/api/http/handlers.h"
#include "server/internal/api/http/routes.h"
#include "server/internal/api/push/event_bus.h"
#include "server/internal/api/push/hub.h"
#include "server/internal/api/push/status_watcher.h"
#include "server/internal/api/recordings/export_limiter.h"
#include "server/internal/api/services.h"
#include "server/internal/auth/client_auth.h"
#include "server/internal/auth/rate_limiter.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/models/incident.h"
#include "server/pkg/sessions/live_sessions.h"
#include "server/platform/core/context.h"
#include "server/platform/core/guard.h"
#include "server/platform/http/server.h"
#include "server/platform/net/runtime.h"
#include "server/platform/sys/volumes.h"

namespace nvr::api {

// The objects the route handlers share, which the node builds for the API
// from its services: the WebSocket hub, the camera-group membership cache,
// the event bus, the camera service, the cluster identity and membership,
// the audit log, the peers and the node proxy. All required; they outlive
// the server.
struct SharedParts {
  models::UUID NodeID;  // this node
  wsHub* Hub = nullptr;
  cameraGroupCache* CameraGroups = nullptr;
  eventBus* Events = nullptr;
  cameraService* Cameras = nullptr;
  clusterService* Identity = nullptr;
  membershipService* Membership = nullptr;
  const auditWrapper* Audit = nullptr;
  auditStore* AuditReader = nullptr;
  const internalPeers* Peers = nullptr;
  nodeProxy* Proxy = nullptr;
};

// What the node gives the API server. Pointers the node owns; they outlive
// the server. Capturer, Store, Cluster, ClientAuth, Runtime and Shared are
// required.
struct ServerDeps {
  capture::Capturer* Capturer = nullptr;
  storage::Storage* Store = nullptr;
  // The segment files and the storage paths the storage routes manage
  // (null: the node keeps no local files).
  storage::LocalFileStore* FileStore = nullptr;
  api::Cluster* Cluster = nullptr;
  api::Streamer* Streamer = nullptr;
  discovery::Discoverer* Discoverer = nullptr;
  storage::RetentionManager* Retention = nullptr;
  // The mounts the storage disks are listed from (null: the system's).
  sys::VolumeProbe* Volumes = nullptr;
  nodeMetricsSource* Metrics = nullptr;
  auth::ClientService* ClientAuth = nullptr;
  timesync::ClockSync* TimeSync = nullptr;
  std::string ListenAddr;
  std::string RTSPRelayAddr;  // empty when the RTSP relay did not start
  std::string RTSPAdvertiseEnv;
  int64_t ExportRateMBps = 0;
  // The process's network runtime, which carries the listener's sockets.
  net::Runtime* Runtime = nullptr;
  // The incident engine, made and started by the node (null: none).
  IncidentEngine* Incidents = nullptr;
  // The places of the descriptors clients hold, shared with the RTSP relay
  // (null: connections and served files are not limited).
  std::shared_ptr<net::DescriptorBudget> Budget;
  // The long-lived sessions' bounds, shared with the live streamer (null:
  // the server sizes its own from Budget, or from the clients' part of a
  // 1,024 open-file limit without one).
  std::shared_ptr<sessions::LiveSessions> LiveSessions;
  // Each piece of a served segment file, and each write of any other reply,
  // must leave within this, so that a client that stops reading gives its
  // connection and the file back.
  std::chrono::milliseconds SegmentWriteTimeout{std::chrono::seconds(60)};
  SharedParts Shared;
};

class Server {
 public:
  // Builds both route tables over the node's parts and sets the incident
  // engine's delivery; no I/O. Never fails.
  Server(const Context& appCtx, log::Logger log, ServerDeps deps);
  ~Server();  // Stop
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Setters run before Start; they take no lock.
  void SetVisionReconcile(VisionReconcileFunc f);
  void SetVisionPrimitives(VisionPrimitivesFunc f);
  void SetTunnel(TunnelClient* tunnel);

  // The whole chain for the requests the remote-access tunnel relays: each is
  // marked as relayed (viaTunnel) before it enters.
  http::Handler Handler() const;

  // Starts the API's tasks (limiter clean-ups, the status watcher, the
  // "cleanup" loop), restores the administrators' group, then logs "api
  // listening" and listens. The listener's failure is its error. Once only,
  // and never after Stop.
  Status Start();
  // The graceful first half of Stop: the listener and idle connections close
  // at once, requests in flight are waited for until ctx's deadline (its
  // error then); then the event clients' sockets are closed. Connections
  // taken over by a WebSocket are not waited for.
  Status Shutdown(const Context& ctx);
  // Cancels everything the server started and waits for it. Idempotent, from
  // any thread but a handler's own.
  void Stop();

  const sessions::LiveSessions::Bounds& LiveSessionBounds() const { return live_->Limits(); }

  // The bound port once listening (tests listen on port 0).
  std::optional<uint16_t> Port() const;

  // An analysis result to the clients allowed to see its anchor camera.
  void BroadcastVisionEvent(const models::VisionEvent& ev);
  // An analysis result to the incident engine, when there is one.
  void IngestVision(const Context& ctx, const models::VisionEvent& ev);

  const routeTable& internalRoutes() const { return internal_; }
  const routeTable& clientRoutes() const { return client_; }
  handlers& shared() { return h_; }

 private:
  log::Logger log_;
  ServerDeps deps_;
  Context ctx_;  // the root context's child; ends the API's tasks
  std::unique_ptr<cameraStatusWatcher> statusWatcher_;
  auth::rateLimiter clientAuthLimiter_{kClientAuthRate, kClientAuthBurst};
  auth::rateLimiter heavyLimiter_{kHeavyRate, kHeavyBurst};
  std::shared_ptr<sessions::LiveSessions> live_;
  wsSessionLimit wsSessions_;
  Channel<bool> exportSem_{1};
  std::unique_ptr<byteRateLimiter> exportLimiter_;
  handlers h_;
  routeTable internal_;
  routeTable client_;
  http::Handler chain_;
  std::unique_ptr<storeCleanup> cleanupStore_;
  TaskGroup tasks_;  // the API's loops

  mutable std::mutex mu_;  // guards the three below
  bool started_ = false;
  bool stopped_ = false;
  std::unique_ptr<http::Server> http_;
};

// New(root context, logger, deps).
std::unique_ptr<Server> New(const Context& appCtx, log::Logger log, ServerDeps deps);

}  // namespace nvr::api
