#pragma once

// What the endpoints ask of the WebSocket hub: messages to the connected
// clients of one account or of one user group. A push never waits.

#include <optional>
#include <string_view>
#include <vector>

#include "server/pkg/models/json.h"
#include "server/pkg/models/uuid.h"

namespace nvr::api {

class ClientPush {
 public:
  virtual ~ClientPush() = default;
  virtual void broadcastToUser(std::string_view type, const models::Json& data,
                               std::string_view userID) = 0;
  virtual void broadcastToGroup(std::string_view type, const models::Json& data,
                                std::string_view groupID) = 0;
  // Ends the account's connections. Sent after "force_logout": a client that
  // ignores the message must not keep receiving events.
  virtual void disconnectUser(std::string_view userID) = 0;
  // Scoped by camera groups: absent reaches every client; a list (even an
  // empty one) reaches unrestricted clients and those sharing one of its ids.
  virtual void broadcastFiltered(
      std::string_view type, const models::Json& data,
      const std::optional<std::vector<models::UUID>>& cameraGroupIDs) = 0;
};

// Tells the account's clients to drop their tokens, then ends their
// connections: a client that ignores the message gets no more events.
inline void forceLogout(ClientPush& clients, std::string_view userID) {
  clients.broadcastToUser("force_logout", models::Json::object(), userID);
  clients.disconnectUser(userID);
}

// The data of "group_updated" and "group_deleted": {"group_id": ...}.
inline models::Json groupIDMsg(const models::UUID& groupID) {
  return models::Json{{"group_id", groupID.String()}};
}

}  // namespace nvr::api
