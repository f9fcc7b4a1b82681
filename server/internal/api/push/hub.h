#pragma once

// The WebSocket hub: the connected event clients of this node and the
// delivery of server messages to them, scoped by each client's identity and
// camera groups. A delivery never waits: a client whose queue is full is
// dropped.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/api/push/client_push.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/models/json.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/http/ws.h"

namespace nvr::api {

inline constexpr size_t kClientQueue = 64;
inline constexpr std::chrono::seconds kPingInterval{30};
inline constexpr std::chrono::seconds kWriteWait{10};
inline constexpr std::chrono::seconds kPongWait{60};
// How long a client's closing handshake may take when the hub closes at the
// node's stop; a client dropped while it runs has kWriteWait.
inline constexpr std::chrono::seconds kHubCloseWait{1};
inline constexpr int64_t kClientMessageLimit = 512;
// How the events endpoint upgrades: the limit holds from the first frame.
inline constexpr ws::UpgradeOptions kEventsUpgrade{.read_limit = kClientMessageLimit};

// Who a client is, from its token.
struct wsScope {
  std::vector<models::UUID> CameraGroupIDs;  // empty: every camera
  std::string GroupID;
  std::string UserID;
};

using wsBytes = std::shared_ptr<const std::string>;

// One open socket and its queue of encoded messages.
class wsClient {
 public:
  wsClient(std::shared_ptr<ws::Conn> conn, wsScope scope)
      : conn_(std::move(conn)), scope_(std::move(scope)) {}

  const wsScope& scope() const { return scope_; }
  // False when the queue is full; a closed queue takes nothing and says true.
  bool push(wsBytes msg);
  // Ends the writer once what is queued is written; the closing handshake
  // then has `closeWait`.
  void closeQueue(std::chrono::seconds closeWait = kWriteWait);
  // The only writer of the connection.
  void writePump();
  // Discards client messages until a read fails.
  void readPump();

 private:
  std::shared_ptr<ws::Conn> conn_;
  wsScope scope_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<wsBytes> queue_;
  bool closed_ = false;
  std::chrono::seconds closeWait_ = kWriteWait;
};

class wsHub final : public ClientPush {
 public:
  explicit wsHub(log::Logger log) : log_(std::move(log)) {}
  wsHub(const wsHub&) = delete;
  wsHub& operator=(const wsHub&) = delete;

  void registerClient(const std::shared_ptr<wsClient>& c);
  void unregisterClient(const std::shared_ptr<wsClient>& c);
  size_t count() const;

  // The envelope {"type","data"}; nullopt (logged) when it cannot be encoded.
  std::optional<std::string> marshalEvent(std::string_view type, const models::Json& data) const;
  void broadcastFiltered(std::string_view type, const models::Json& data,
                         const std::optional<std::vector<models::UUID>>& cameraGroupIDs) override;
  void broadcastCamera(std::string_view type, const models::Json& data,
                       const std::vector<models::UUID>& cameraGroupIDs) {
    broadcastFiltered(type, data, cameraGroupIDs);
  }
  void broadcastToGroup(std::string_view type, const models::Json& data,
                        std::string_view groupID) override;
  void broadcastToUser(std::string_view type, const models::Json& data,
                       std::string_view userID) override;
  void disconnectUser(std::string_view userID) override;
  // One message for one client; a full queue drops the message only.
  static void sendTo(wsClient& c, const std::string& msg);

  // Runs one upgraded connection until it closes: registers the client,
  // starts its writer, queues the messages `snapshot` gives (asked after the
  // registration, so no change falls between the snapshot and the pushes),
  // then reads in the calling task.
  void serve(std::shared_ptr<ws::Conn> conn, wsScope scope,
             const std::function<std::vector<std::string>()>& snapshot);

  // The "api" stop step: closes every client's queue, refuses new clients and
  // waits until every serve has returned.
  void Close();

 private:
  template <class Pred>
  void deliver(std::string_view type, const models::Json& data, Pred selected);
  // Under mu_.
  void dropLocked(const std::shared_ptr<wsClient>& c);

  log::Logger log_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::set<std::shared_ptr<wsClient>> clients_;
  int serving_ = 0;
  bool closed_ = false;
};

}  // namespace nvr::api
