/*
 * Records cluster changes in the local event log, announces them to peers, and turns events
 * arriving from peers into messages for this node's clients. Outgoing changes run through
 * newEvent, append and, for broadcasts, gossip; incoming ones enter at onClusterEvent, which
 * neither stores nor announces them again. Failures on the outgoing path are logged, while a peer
 * event that does not decode is dropped silently.
 */
#include "server/internal/api/push/event_bus.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace nvr::api {
namespace {

// Memberships that were not loaded give an empty list, not an absent one. As a push scope that
// reaches unrestricted clients only, so missing data narrows the audience.
std::vector<models::UUID> groupIDsOf(const models::Camera& c) {
  std::vector<models::UUID> ids;
  if (c.CameraGroups) {
    for (const models::CameraGroupRef& g : *c.CameraGroups) ids.push_back(g.ID);
  }
  return ids;
}

// What a client sees of a camera.
models::Json clientCamera(const models::Camera& c) {
  // False both when the streams were not loaded and when none has the sub role.
  bool sub = c.Streams && std::ranges::any_of(*c.Streams, [](const models::CameraStream& s) {
               return s.Role == models::kStreamRoleSub;
             });
  // Values are taken from the camera's full JSON so they keep its encoding, but only the keys
  // named below are copied. A field added to Camera stays hidden from clients until it is listed
  // here.
  models::Json full = c;
  return models::Json{{"id", full["id"]},
                      {"name", full["name"]},
                      {"ip_address", full["ip_address"]},
                      {"assigned_node_id", full["assigned_node_id"]},
                      {"enabled", full["enabled"]},
                      {"has_sub_stream", sub},
                      {"camera_groups", full["camera_groups"]}};
}

template <class T>
std::optional<T> decode(const models::ClusterEvent& ev) {
  // Both the parse and the conversion can throw. Either way the caller gets nothing and sends no
  // push, as with {"group":7}, where a group object is expected.
  try {
    return models::Json::parse(ev.Payload).get<T>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void broadcastIncident(ClientPush& clients, cameraGroupLookup& cameraGroups, std::string_view type,
                       const models::Incident& inc) {
  // Absent and empty differ here: an incident without a camera leaves ids absent and reaches every
  // client, while a camera in no group sets an empty list and reaches only unrestricted clients.
  std::optional<std::vector<models::UUID>> ids;
  if (inc.CameraID) ids = cameraGroups.getCameraGroupIDs(*inc.CameraID);
  clients.broadcastFiltered(type, inc, ids);
}

eventBus::eventBus(models::UUID nodeID, storage::EventLogStore& events, gossipSender& cls,
                   ClientPush& clients, cameraGroupLookup& cameraGroups, log::Logger log,
                   Clock& clock)
    : nodeID_(nodeID),
      events_(events),
      cls_(cls),
      clients_(clients),
      cameraGroups_(cameraGroups),
      log_(std::move(log)),
      clock_(clock) {}

Result<models::ClusterEvent> eventBus::newEvent(std::string_view eventType,
                                                const models::Json& payload) const {
  std::string text;
  try {
    text = payload.dump();
  } catch (const std::exception& e) {
    return Fail(fmt::format("marshal {} payload: {}", eventType, e.what()));
  }
  return models::ClusterEvent{.EventType = std::string(eventType),
                              .Payload = std::move(text),
                              .NodeOrigin = nodeID_,
                              .CreatedAt = clock_.Now()};
}

bool eventBus::append(const Context& ctx, std::string_view eventType, const models::Json& payload,
                      std::string_view marshalMsg, std::string_view saveMsg,
                      models::ClusterEvent& ev) {
  Result<models::ClusterEvent> made = newEvent(eventType, payload);
  if (!made) {
    log_.Error(marshalMsg, {{"err", made.error()}, {"type", eventType}});
    return false;
  }
  // Moved into the caller's variable before storing, because AppendEvent fills in the sequence
  // number there and gossip needs it for the notice.
  ev = std::move(*made);
  if (Status s = events_.AppendEvent(ctx, ev); !s) {
    log_.Error(saveMsg, {{"err", s.error()}, {"type", eventType}});
    return false;
  }
  return true;
}

void eventBus::broadcastEvent(const Context& ctx, std::string_view eventType,
                              const models::Json& payload) {
  models::ClusterEvent ev;
  if (append(ctx, eventType, payload, "broadcast: marshal payload", "broadcast: append event",
             ev)) {
    // Only a stored event is announced: peers answer a notice by pulling from the log, where an
    // unsaved event would not be found.
    gossip(ev);
  }
}

void eventBus::appendClusterEvent(const Context& ctx, std::string_view eventType,
                                  const models::Json& payload) {
  models::ClusterEvent ev;
  append(ctx, eventType, payload, "append event: marshal payload", "append event: save", ev);
}

void eventBus::gossip(const models::ClusterEvent& ev) {
  // A failed notice is not retried. The event is already in the log, so peers still get it at
  // their next pull.
  if (Status s = cls_.Broadcast(ev); !s) {
    log_.Error("broadcast: send", {{"err", s.error()}, {"type", ev.EventType}});
  }
}

void eventBus::onClusterEvent(const models::ClusterEvent& ev) {
  const std::string_view t = ev.EventType;
  if (t == models::kEventCameraAdded || t == models::kEventCameraUpdated) {
    if (auto p = decode<models::CameraPayload>(ev)) {
      clients_.broadcastFiltered(t, clientCamera(p->Camera), groupIDsOf(p->Camera));
    }
  } else if (t == models::kEventCameraDeleted) {
    if (auto p = decode<models::CameraDeletedPayload>(ev)) {
      // The payload is read for the camera's id alone, with no groups to scope by, so every client
      // is told.
      clients_.broadcastFiltered(t, models::Json{{"camera_id", p->CameraID.String()}},
                                 std::nullopt);
    }
  } else if (t == models::kEventGroupUpdated) {
    if (auto p = decode<models::GroupPayload>(ev)) {
      clients_.broadcastToGroup(t, groupIDMsg(p->Group.ID), p->Group.ID.String());
    }
  } else if (t == models::kEventGroupDeleted) {
    if (auto p = decode<models::GroupDeletedPayload>(ev)) {
      clients_.broadcastToGroup(t, groupIDMsg(p->GroupID), p->GroupID.String());
    }
  } else if (t == models::kEventClientUserUpdated) {
    if (auto p = decode<models::ClientUserPayload>(ev)) {
      // The account's clients get "group_updated" for their group, not the name of the account
      // event.
      clients_.broadcastToUser(models::kEventGroupUpdated, groupIDMsg(p->GroupID),
                               p->UserID.String());
      // Comes after the push above, since forceLogout ends the connections and a later message
      // would find no one.
      if (!p->User.Enabled) forceLogout(clients_, p->UserID.String());
    }
  } else if (t == models::kEventClientUserDeleted) {
    if (auto p = decode<models::ClientUserDeletedPayload>(ev)) {
      forceLogout(clients_, p->UserID.String());
    }
  } else if (t == models::kEventIncidentOpened || t == models::kEventIncidentUpdated) {
    if (auto p = decode<models::IncidentPayload>(ev)) {
      // Clients know the two incident events under other names: "incident" for an opened one,
      // "incident_updated" for a change. Event types matched by no branch push nothing.
      broadcastIncident(clients_, cameraGroups_,
                        t == models::kEventIncidentOpened ? "incident" : "incident_updated",
                        p->Incident);
    }
  }
}

}  // namespace nvr::api
