#pragma once

// The audit trail of client changes: the wrapper of audited routes gives each
// request an empty record, handlers name what they did, and the wrapper writes
// one replicated row afterwards when they named an action.

#include <optional>
#include <string>
#include <string_view>

#include "server/pkg/logger/logger.h"
#include "server/pkg/models/json.h"
#include "server/pkg/models/records.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/core/clock.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"
#include "server/platform/http/json.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"

namespace nvr::api {

inline constexpr std::string_view kActorClient = "client";
inline constexpr std::string_view kActorAdmin = "admin";

// The audit log's insert; it sets the entry's ID.
class auditInserter {
 public:
  virtual ~auditInserter() = default;
  virtual Status InsertAuditEntry(const Context& ctx, models::AuditEntry& e) = 0;
};

// The event bus's append to the local event log (no gossip notice: peers
// fetch the event with their next pull). It logs its own failures.
class clusterEventAppender {
 public:
  virtual ~clusterEventAppender() = default;
  virtual void appendClusterEvent(const Context& ctx, std::string_view eventType,
                                  const models::Json& payload) = 0;
};

// One request's audit record.
struct auditData {
  std::string Action;
  std::string ResourceType;
  std::string ResourceID;
  std::optional<nvr::json::Sorted> Details;  // an object
  std::string ActorType;
  std::string ActorID;
  std::string ActorLogin;
};

struct auditActor {
  std::string Type;
  std::string ID;
  std::string Login;
  bool operator==(const auditActor&) const = default;
};

// Names what the handler did; the last call wins. No effect on a route
// without the wrapper.
void auditLog(http::Request& r, std::string action, std::string resourceType,
              std::string resourceID, std::optional<nvr::json::Sorted> details = std::nullopt);
// Names the actor of a request that has no token yet (setup, login).
void auditSetActor(http::Request& r, std::string type, std::string id, std::string login);

// The record's actor, else the token's client, else ("admin", "", "admin").
auditActor resolveActor(http::Request& r, const auditData& d);

class auditWrapper {
 public:
  static constexpr std::chrono::seconds kWriteTimeout{5};

  // The handlers it returns use the wrapper, which must outlive them.
  auditWrapper(log::Logger log, models::UUID nodeID, auditInserter& store,
               clusterEventAppender& events, Clock& clock = Clock::Real());
  auditWrapper(const auditWrapper&) = delete;
  auditWrapper& operator=(const auditWrapper&) = delete;

  // Runs `next` with an empty record; afterwards, when the handler named an
  // action, writes the row and appends its "audit_log_entry" event, whatever
  // the reply's status.
  http::Handler withAudit(http::Handler next) const;

 private:
  void write(http::Request& r, const auditData& d) const;

  log::Logger log_;
  models::UUID nodeID_;
  auditInserter& store_;
  clusterEventAppender& events_;
  Clock& clock_;
};

}  // namespace nvr::api
