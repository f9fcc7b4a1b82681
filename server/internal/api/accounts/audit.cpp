/*
 * Collects what a handler says it did and turns it into one audit row and one replicated event
 * after the handler returns. The wrapper puts an empty record into the request's attributes, and
 * the free functions find it there and fill it in. Once the handler is done, a record with an
 * action is joined with the actor, clock time, address and request id and then stored. The event
 * is appended after the insert, because the insert gives the entry its id.
 */
#include "server/internal/api/accounts/audit.h"

#include <memory>
#include <utility>

#include "server/internal/api/http/request_context.h"
#include "server/internal/auth/client_ip.h"
#include "server/pkg/models/event_log.h"

namespace nvr::api {

namespace {

constexpr contextKey kAuditDataKey{"audit_data"};

// The record the wrapper placed, or nullptr on a route without it.
auditData* record(http::Request& r) {
  auto* d = r.Attrs().Get<std::shared_ptr<auditData>>(&kAuditDataKey);
  return d != nullptr ? d->get() : nullptr;
}

// Byte order of keys and html-safe strings, like the JSON replies.
std::string encodeDetails(const std::optional<nvr::json::Sorted>& details) {
  // Missing details and details that are not an object both become "{}", so the stored text is an
  // object in every case.
  if (!details || !details->is_object()) return "{}";
  return nvr::json::Dump(*details);
}

}  // namespace

void auditLog(http::Request& r, std::string action, std::string resourceType,
              std::string resourceID, std::optional<nvr::json::Sorted> details) {
  auditData* d = record(r);
  if (d == nullptr) return;
  d->Action = std::move(action);
  d->ResourceType = std::move(resourceType);
  d->ResourceID = std::move(resourceID);
  // All four fields are replaced together: a second call without details also drops the details of
  // the first.
  d->Details = std::move(details);
}

void auditSetActor(http::Request& r, std::string type, std::string id, std::string login) {
  auditData* d = record(r);
  if (d == nullptr) return;
  d->ActorType = std::move(type);
  d->ActorID = std::move(id);
  d->ActorLogin = std::move(login);
}

auditActor resolveActor(http::Request& r, const auditData& d) {
  // The type alone decides, since a refused login names a client with an empty id.
  if (!d.ActorType.empty()) return {d.ActorType, d.ActorID, d.ActorLogin};
  if (std::string user = clientUserID(r); !user.empty()) {
    return {std::string(kActorClient), std::move(user), clientLogin(r)};
  }
  return {std::string(kActorAdmin), "", std::string(kActorAdmin)};
}

auditWrapper::auditWrapper(log::Logger log, models::UUID nodeID, auditInserter& store,
                           clusterEventAppender& events, Clock& clock)
    : log_(std::move(log)), nodeID_(nodeID), store_(store), events_(events), clock_(clock) {}

http::Handler auditWrapper::withAudit(http::Handler next) const {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Shared ownership keeps the record readable here after the handler returns, whatever became
    // of the request's attributes.
    auto d = std::make_shared<auditData>();
    r.Attrs().Set(&kAuditDataKey, d);
    next(w, r);
    if (!d->Action.empty()) write(r, *d);
  };
}

void auditWrapper::write(http::Request& r, const auditData& d) const {
  auditActor actor = resolveActor(r, d);
  models::AuditEntry e;
  // This is the time after the handler finished, not the time the request arrived.
  e.Timestamp = clock_.Now();
  e.ActorType = std::move(actor.Type);
  e.ActorID = std::move(actor.ID);
  e.ActorLogin = std::move(actor.Login);
  e.Action = d.Action;
  e.ResourceType = d.ResourceType;
  e.ResourceID = d.ResourceID;
  e.Details = encodeDetails(d.Details);
  e.IPAddress = std::string(auth::clientIP(r.RemoteAddr()));
  e.UserAgent = r.Header("User-Agent");
  e.NodeOrigin = nodeID_.String();
  e.RequestID = requestID(r);

  // A deadline of its own: a client that went away must not lose the row.
  Context ctx = Context::Background().WithTimeout(kWriteTimeout);
  if (Status st = store_.InsertAuditEntry(ctx, e); !st) {
    log_.Error("audit: insert", {{"err", st.error()}});
    // Without a stored row there is no id to replicate, so no event is appended either.
    return;
  }
  models::Json payload = models::AuditLogPayload{std::move(e)};
  events_.appendClusterEvent(ctx, models::kEventAuditLogEntry, payload);
}

}  // namespace nvr::api
