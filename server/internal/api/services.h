#pragma once

// What the API asks of the node's other services that show no face of their
// own. Each is declared with the operations the API calls today; the node's
// wiring adapts the real service to it, so the API never includes their
// implementations. Capture, discovery, time sync and the incident engine are
// used through their faces (capture/capturer.h, discovery/discovery.h,
// timesync/clock_sync.h, incident/incidents.h).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/api/push/event_bus.h"
#include "server/internal/incident/incidents.h"
#include "server/internal/streaming/errors.h"
#include "server/pkg/models/camera.h"
#include "server/pkg/models/event_log.h"
#include "server/pkg/models/incident.h"
#include "server/pkg/models/json.h"
#include "server/pkg/models/node.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"
#include "server/platform/http/ws.h"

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
  // Joins the members reachable at the "host:port" gossip addresses; fails
  // with gossip::ErrNameTaken when a member refused this node's name.
  virtual nvr::Status Join(const std::vector<std::string>& peers) = 0;
  // This node's member name (NVR_NODE_NAME).
  virtual std::string LocalName() const = 0;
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

// The incident engine as the status watcher feeds it and the incident
// routes drive it.
using cameraStateQueue = incident::CameraStateQueue;
using incident::ErrIncidentClosed;
using incident::ErrIncidentNotFound;
using incident::ErrNoChange;
using incident::ErrTitleRequired;
using incident::IncidentEngine;

// The services below are held for the endpoints that use them; none of their
// operations is called by the API core.

// The live streamer (WebRTC and MSE sessions) as the live routes call it.
// Errors of a camera this node does not capture wrap ErrNotCapturing, those
// of an unknown session (or one of another user) ErrSessionNotFound, each
// with the streamer's own text ("<sentinel>: <id>").

// The streamer's own identities: "camera is not capturing", "session not found".
using streaming::ErrNotCapturing;
using streaming::ErrSessionNotFound;

// A browser's request for a WebRTC session.
struct Offer {
  std::string SDP;         // "sdp"
  std::string StreamRole;  // "stream_role"; "sub" asks for the sub stream
};
void from_json(const models::Json& j, Offer& v);

struct Answer {
  std::string Type = "answer";
  std::string SDP;        // complete, with every candidate
  std::string SessionID;  // "session_id", to stop it
};
void to_json(models::Json& j, const Answer& v);

// One entry of the ICE server list handed to browsers.
struct ICEServerConfig {
  std::vector<std::string> URLs;
  std::string Username;    // left out when empty
  std::string Credential;  // left out when empty
};
void to_json(models::Json& j, const ICEServerConfig& v);

class Streamer {
 public:
  virtual ~Streamer() = default;
  // The session outlives the request and belongs to `userID`, who offered
  // from the address `host`.
  virtual Result<Answer> StartSession(const Context& ctx, const models::UUID& cameraID,
                                      const Offer& offer, const std::string& userID,
                                      const std::string& host) = 0;
  // Only the user who started the session may end it; returns once it ended.
  virtual Status StopSession(const std::string& sessionID, const std::string& userID) = 0;
  // Serves live fMP4 on the socket until the stream ends; never closes it.
  virtual Status StartMSESession(const Context& ctx, const models::UUID& cameraID, ws::Conn& conn,
                                 const std::string& userID) = 0;
  // Fresh TURN credentials on every call; empty when nothing is configured.
  virtual std::vector<ICEServerConfig> ICEServers() = 0;
};

// The remote-access tunnel client.
class TunnelClient {
 public:
  virtual ~TunnelClient() = default;
  // Starts the connection task, which retries until `ctx` ends or Stop; a
  // running task is left as it is.
  virtual void Start(const Context& ctx) = 0;
  // Ends the connection task and returns once it has ended.
  virtual void Stop() = 0;
  // "disabled", "connecting" or "connected".
  virtual std::string Status() const = 0;
  // The relay's URL as configured ("wss://relay.example.com/tunnel").
  virtual std::string RelayURL() const = 0;
};

// Asks the vision job service to reconcile its jobs; returns at once.
using VisionReconcileFunc = std::function<void()>;
// The analyzer's primitives.
using VisionPrimitivesFunc =
    std::function<Result<std::vector<models::VisionPrimitive>>(const Context&)>;

}  // namespace nvr::api
