#pragma once

// What the API asks of the node's other services. Each is declared with the
// operations the API calls today; the node's wiring adapts the real service
// to it, so the API never includes their implementations. The endpoints that
// later reach further into a service add their operations here.

#include <functional>
#include <string>
#include <vector>

#include "server/internal/api/event_bus.h"
#include "server/internal/capture/manager.h"
#include "server/pkg/models/camera.h"
#include "server/pkg/models/event_log.h"
#include "server/pkg/models/incident.h"
#include "server/pkg/models/node.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"

namespace nvr::api {

// Called once for each event that was applied from a peer, on the task that
// applied it; never for events this node wrote.
using EventListener = std::function<void(const models::ClusterEvent&)>;

// The cluster as the camera service sees it.
class cameraAssigner {
 public:
  virtual ~cameraAssigner() = default;
  // The live node that records a camera.
  virtual models::UUID AssignNode(const models::UUID& cameraID) = 0;
  // This node's id as 36-character text.
  virtual std::string LocalNodeID() const = 0;
};

// What the API reads of capture: the status of every camera this node
// captures.
class cameraStatusSource {
 public:
  virtual ~cameraStatusSource() = default;
  virtual std::vector<capture::CameraStatus> StatusAll() = 0;
};

// The incident engine's camera-state input. Never waits: a full queue drops
// the change (the engine logs it).
class cameraStateQueue {
 public:
  virtual ~cameraStateQueue() = default;
  virtual void EnqueueCameraState(const models::Camera& cam, std::string_view oldState,
                                  std::string_view newState, std::string_view errorText) = 0;
};

// Capture on this node as the API drives and reads it.
class Capturer : public cameraStatusSource {
 public:
  // Starts the camera's main session unless one runs; fails for a camera
  // without a main stream URL.
  virtual nvr::Status Start(const Context& ctx, const models::Camera& cam) = 0;
  // Stops the camera's sessions and waits for them.
  virtual nvr::Status Stop(const models::UUID& cameraID) = 0;
  // Stops capture, then removes the camera's files in the background.
  virtual nvr::Status PurgeCamera(const models::UUID& cameraID) = 0;
  // State "offline" and no streams for a camera without a session here.
  virtual capture::CameraStatus Status(const models::UUID& cameraID) = 0;
};

// Capture as the camera service drives it, over the capture manager.
class captureControl final : public Capturer {
 public:
  explicit captureControl(capture::Capturer& cap) : cap_(cap) {}
  // Capturer
  nvr::Status Start(const Context& ctx, const models::Camera& cam) override {
    return cap_.Start(ctx, cam);
  }
  nvr::Status Stop(const models::UUID& cameraID) override { return cap_.Stop(cameraID); }
  nvr::Status PurgeCamera(const models::UUID& cameraID) override {
    return cap_.PurgeCamera(cameraID);
  }
  capture::CameraStatus Status(const models::UUID& cameraID) override {
    return cap_.Status(cameraID);
  }
  std::vector<capture::CameraStatus> StatusAll() override { return cap_.StatusAll(); }

 private:
  capture::Capturer& cap_;
};

// The cluster node: gossip notices of stored events (gossipSender), this
// node's identity and the owners of cameras (cameraAssigner), and the peer
// events it applies.
class Cluster : public gossipSender, public cameraAssigner {
 public:
  // Every live member, this node included, in the membership's order; each
  // with its advertised API address (empty when it advertises none).
  virtual std::vector<models::Node> LiveNodes() const = 0;
  // Adds a listener; listeners are called in registration order.
  virtual void OnEvent(EventListener listener) = 0;
};

// The gossip membership as cluster join and leave drive it.
class clusterGossip {
 public:
  virtual ~clusterGossip() = default;
  // Joins the members reachable at the "host:port" gossip addresses.
  virtual nvr::Status Join(const std::vector<std::string>& peers) = 0;
  // Every live member, this node included.
  virtual std::vector<models::Node> LiveNodes() const = 0;
  // "ip:port" of this node's gossip endpoint; empty before it started.
  virtual std::string LocalGossipAddr() const = 0;
  // The cluster secret changed: gossip is authenticated with its key, and
  // the event-log pulls carry it, from now on.
  virtual void SwitchSecret(const std::string& secret) = 0;
  // Leaves the membership and stops gossiping; the node stays out until it
  // restarts. Blocks for at most a few seconds.
  virtual void Stop() = 0;
};

// The incident engine: camera and analytics incidents, delivered back to the
// API after every stored change.
class IncidentEngine : public cameraStateQueue {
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
