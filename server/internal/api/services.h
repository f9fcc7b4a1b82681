#pragma once

// What the API asks of the node's other services. Each is declared with the
// operations the API calls today; the node's wiring adapts the real service
// to it, so the API never includes their implementations. The endpoints that
// later reach further into a service add their operations here.

#include <functional>
#include <string>
#include <vector>

#include "server/internal/api/event_bus.h"
#include "server/pkg/models/event_log.h"
#include "server/pkg/models/incident.h"
#include "server/pkg/models/node.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"

namespace nvr::api {

// Called once for each event that was applied from a peer, on the task that
// applied it; never for events this node wrote.
using EventListener = std::function<void(const models::ClusterEvent&)>;

// The cluster node: gossip notices of stored events (gossipSender), this
// node's identity and the peer events it applies.
class Cluster : public gossipSender {
 public:
  // This node's UUID in its 36-character form.
  virtual std::string LocalNodeID() const = 0;
  // Adds a listener; listeners are called in registration order.
  virtual void OnEvent(EventListener listener) = 0;
  // The live members, this node included, with the API address each
  // advertises (empty when it advertises none).
  virtual std::vector<models::Node> LiveNodes() const = 0;
};

// The incident engine: camera and analytics incidents, delivered back to the
// API after every stored change.
class IncidentEngine {
 public:
  // `isNew`: the change opened the incident.
  using DeliverFunc = std::function<void(const models::Incident&, bool isNew)>;

  virtual ~IncidentEngine() = default;
  virtual void SetDeliverFunc(DeliverFunc deliver) = 0;
  // Starts the engine's worker; it ends with `ctx`.
  virtual void Start(const Context& ctx) = 0;
  // An analysis result as an incident change; events without an anchor
  // camera are ignored.
  virtual Status HandleVision(const Context& ctx, const models::VisionEvent& ev) = 0;
};

// The services below are held for the endpoints that use them; none of their
// operations is called by the API core.

// The live streamer (WebRTC and MSE sessions).
class Streamer {
 public:
  virtual ~Streamer() = default;
};

// Camera discovery (WS-Discovery, subnet scans, ONVIF probes).
class Discoverer {
 public:
  virtual ~Discoverer() = default;
};

// Camera clock synchronisation.
class TimeSync {
 public:
  virtual ~TimeSync() = default;
};

// The remote-access tunnel client.
class TunnelClient {
 public:
  virtual ~TunnelClient() = default;
};

// Asks the vision job service to reconcile its jobs; returns at once.
using VisionReconcileFunc = std::function<void()>;
// The analyzer's primitives.
using VisionPrimitivesFunc =
    std::function<Result<std::vector<models::VisionPrimitive>>(const Context&)>;

}  // namespace nvr::api
