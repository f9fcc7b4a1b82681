/*
 * Serves and replaces one JSON document per account. The account comes from the request's identity
 * and not from the path, so callers reach only their own document. New text is checked for size
 * and syntax, stored, then sent to the event bus.
 */
#include "server/internal/api/accounts/preferences.h"

#include <nlohmann/json.hpp>

#include "server/internal/api/http/request_context.h"
#include "server/pkg/models/event_log.h"

namespace nvr::api {

prefHandlers::prefHandlers(base b, EventBus& eb, storage::NodeStore& store, Clock& clock)
    : base(std::move(b)), eb_(eb), store_(store), clock_(clock) {}

namespace {
// The caller's account id, or the parser's reason ("invalid UUID length: 0"
// when the request carries no identity).
Result<models::UUID> callerID(http::Request& r) {
  auto ids = parseUUIDs({clientUserID(r)});
  // Prefers the underlying cause, so the client sees the parser's plain reason; the outer error
  // serves when there is no cause.
  if (!ids) return Fail(ids.error().Cause() != nullptr ? *ids.error().Cause() : ids.error());
  // One string went in, so a successful parse has a first element.
  return ids->front();
}
}  // namespace

void prefHandlers::get(http::ResponseWriter& w, http::Request& r) {
  auto userID = callerID(r);
  if (!userID) return error(w, userID.error(), 400);
  auto doc = store_.GetUserPreferences(r.Ctx(), *userID);
  if (!doc) return internalError(w, "get user preferences", doc.error());
  // Written exactly as stored: the document is the client's, not ours to
  // re-encode.
  w.Header().Set("Content-Type", "application/json");
  if (auto n = w.Write(std::as_bytes(std::span(*doc))); !n) {
    log.Debug("write preferences response", {{"err", n.error()}});
  }
}

void prefHandlers::set(http::ResponseWriter& w, http::Request& r) {
  auto userID = callerID(r);
  if (!userID) return error(w, userID.error(), 400);
  auto body =
      http::ReadAll(*http::LimitBody(r.BodyPtr(), kPreferencesBodyLimit), kPreferencesBodyLimit);
  if (!body) return (void)bodyReadFailed(w, body.error());
  // Checks syntax only, without throwing or building a value; the client's own spacing and key
  // order reach the store.
  if (!nlohmann::json::accept(*body)) return http::WriteError(w, "invalid JSON", 400);

  // The store and the event share this one time.
  Time now = clock_.Now();
  if (Status s = store_.SetUserPreferences(r.Ctx(), *userID, *body, now); !s) {
    return internalError(w, "set user preferences", s.error());
  }
  eb_.appendClusterEvent(r.Ctx(), models::kEventUserPrefUpdated,
                         models::Json(models::UserPrefPayload{*userID, *body, now}));
  w.WriteHeader(204);
}

}  // namespace nvr::api
