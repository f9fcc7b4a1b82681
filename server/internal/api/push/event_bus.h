#pragma once

// What the endpoints ask of the event bus. Every change the cluster replicates
// is recorded in the node's event log through it, so that peers pull it. The
// bus reports nothing back: a change whose event is lost stays stored here
// and the bus logs why.

#include <string_view>
#include <vector>

#include "server/internal/api/accounts/audit.h"
#include "server/internal/api/push/client_push.h"
#include "server/internal/storage/event_log.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/models/event_log.h"
#include "server/pkg/models/incident.h"
#include "server/pkg/models/json.h"
#include "server/platform/core/clock.h"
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

// The cluster's gossip as the bus sees it: queues a short notice of a stored
// event (origin, sequence number, type) to the peers.
class gossipSender {
 public:
  virtual ~gossipSender() = default;
  virtual Status Broadcast(const models::ClusterEvent& ev) = 0;
};

// The camera-group ids of a camera, for the pushes about it (the API
// server's membership cache). Always a list: when the memberships cannot be
// loaded it is empty, so the push reaches only clients that see every camera.
class cameraGroupLookup {
 public:
  virtual ~cameraGroupLookup() = default;
  virtual std::vector<models::UUID> getCameraGroupIDs(const models::UUID& cameraID) = 0;
};

// `type` ("incident" or "incident_updated") with the incident to the clients
// allowed to see its camera; to every client when it names no camera.
void broadcastIncident(ClientPush& clients, cameraGroupLookup& cameraGroups, std::string_view type,
                       const models::Incident& inc);

class eventBus final : public EventBus {
 public:
  eventBus(models::UUID nodeID, storage::EventLogStore& events, gossipSender& cls,
           ClientPush& clients, cameraGroupLookup& cameraGroups, log::Logger log,
           Clock& clock = Clock::Real());

  void broadcastEvent(const Context& ctx, std::string_view eventType,
                      const models::Json& payload) override;
  void appendClusterEvent(const Context& ctx, std::string_view eventType,
                          const models::Json& payload) override;

  // For callers that store the event together with their own change.
  Result<models::ClusterEvent> newEvent(std::string_view eventType,
                                        const models::Json& payload) const;
  // Announces an event the caller has already stored.
  void gossip(const models::ClusterEvent& ev);
  // The cluster's listener for events applied from peers: pushes the
  // matching message to this node's clients. Never fails.
  void onClusterEvent(const models::ClusterEvent& ev);

 private:
  // Encodes and appends; false (logged with `what`'s messages) on failure.
  bool append(const Context& ctx, std::string_view eventType, const models::Json& payload,
              std::string_view marshalMsg, std::string_view saveMsg, models::ClusterEvent& ev);

  models::UUID nodeID_;
  storage::EventLogStore& events_;
  gossipSender& cls_;
  ClientPush& clients_;
  cameraGroupLookup& cameraGroups_;
  log::Logger log_;
  Clock& clock_;
};

}  // namespace nvr::api
