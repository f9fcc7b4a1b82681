/*
 * Serves the administrators' calls on client accounts. Input is checked field by field, and the
 * group it names is looked up, before the account is written. A stored change then goes to the
 * event bus, to the account's own connections where it is an update or a delete, and to the audit
 * log. Create and update finish by reading the account back for the reply. Disabling or deleting
 * an account also forces its clients out.
 */
#include "server/internal/api/accounts/users.h"

#include "server/internal/api/accounts/audit.h"
#include "server/internal/auth/password.h"
#include "server/internal/auth/validate.h"
#include "server/pkg/models/event_log.h"
#include "server/platform/http/json.h"

namespace nvr::api {

namespace {

struct createUserBody {
  std::string Login;
  std::string Password;
  models::UUID GroupID;
  // Left out, the new account is enabled.
  std::optional<bool> Enabled;
};
void from_json(const models::Json& j, createUserBody& v) {
  models::detail::Reader{j}("login", v.Login)("password", v.Password)("group_id", v.GroupID)(
      "enabled", v.Enabled);
}

// Absent (or null) fields leave the account as it is. No password: it is
// set when the account is made.
struct updateUserBody {
  std::optional<std::string> Login;
  std::optional<models::UUID> GroupID;
  std::optional<bool> Enabled;
};
void from_json(const models::Json& j, updateUserBody& v) {
  models::detail::Reader{j}("login", v.Login)("group_id", v.GroupID)("enabled", v.Enabled);
}

}  // namespace

// Keeps references to the bus, stores, push and clock, so they must outlive the handlers.
clientUserHandlers::clientUserHandlers(base b, EventBus& eb, storage::AccountStore& users,
                                       storage::GroupStore& groups, ClientPush& ws, Clock& clock)
    : base(std::move(b)), eb_(eb), users_(users), groups_(groups), ws_(ws), clock_(clock) {}

void clientUserHandlers::listClientUsers(http::ResponseWriter& w, http::Request& r) {
  auto users = users_.ListClientUsers(r.Ctx());
  if (!users) return internalError(w, "list users", users.error());
  // An absent list from the store is written as an empty array.
  json(w, models::Json(users->value_or(std::vector<models::ClientUser>{})));
}

void clientUserHandlers::getClientUser(http::ResponseWriter& w, http::Request& r) {
  std::optional<models::UUID> id = pathUUID(w, r, "id");
  if (!id) return;
  auto user = users_.GetClientUser(r.Ctx(), *id);
  if (!user) return storeError(w, user.error(), 404, "user not found", "get user");
  json(w, models::Json(*user));
}

// Validates the login, password and group in that order, and the first failure decides the answer.
// The plain password is used only for validation and hashing; the record built below holds the
// hash.
void clientUserHandlers::createClientUser(http::ResponseWriter& w, http::Request& r) {
  limitBody(r, kUserBodyLimit);
  createUserBody body;
  if (!decodeJSON(w, r, body)) return;
  if (Status s = auth::validateLogin(body.Login); !s) return error(w, s.error(), 400);
  if (Status s = auth::validatePassword(body.Password); !s) return error(w, s.error(), 400);
  if (body.GroupID.IsNil()) return error(w, "group_id is required", 400);
  if (!groupExists(w, r, body.GroupID)) return;
  // Hashed after the other checks, so a request refused by them does not pay for the hashing.
  auto hash = auth::HashPassword(body.Password);
  if (!hash) return internalError(w, "hash password", hash.error());

  Time now = clock_.Now();
  models::ClientUser user{.ID = models::UUID::New(),
                          .Login = body.Login,
                          .PasswordHash = std::move(*hash),
                          .GroupID = body.GroupID,
                          .Enabled = body.Enabled.value_or(true),
                          .CreatedAt = now,
                          .UpdatedAt = now};
  if (Status s = users_.CreateClientUser(r.Ctx(), user); !s) {
    // The store decides whether a login is taken, so two requests racing for the same one cannot
    // both pass an earlier lookup.
    if (isUniqueViolation(s.error())) return error(w, "login already exists", 409);
    return internalError(w, "create user", s.error());
  }
  eb_.broadcastEvent(r.Ctx(), models::kEventClientUserUpdated,
                     models::Json(models::ClientUserPayload{user, user.ID, user.GroupID}));
  auditLog(r, "client_user_created", "client_user", user.ID.String(),
           nvr::json::Sorted{{"login", user.Login}});
  // Replies with the record as read back, because the one built above has no group name filled in.
  json(w, models::Json(readBack(r, user)), 201);
}

// Changes a loaded copy and stores it whole, so fields missing from the body, and the password
// hash, keep their values. Any refused field returns before the write and leaves the stored
// account untouched.
void clientUserHandlers::updateClientUser(http::ResponseWriter& w, http::Request& r) {
  limitBody(r, kUserBodyLimit);
  std::optional<models::UUID> id = pathUUID(w, r, "id");
  if (!id) return;
  auto user = users_.GetClientUser(r.Ctx(), *id);
  if (!user) return storeError(w, user.error(), 404, "user not found", "get user");
  updateUserBody body;
  if (!decodeJSON(w, r, body)) return;
  if (body.Login) {
    if (Status s = auth::validateLogin(*body.Login); !s) return error(w, s.error(), 400);
    user->Login = *body.Login;
  }
  if (body.GroupID) {
    // An absent group keeps the present one, but a nil id that was sent is refused, so an update
    // cannot leave the account without a group.
    if (body.GroupID->IsNil()) return error(w, "group_id cannot be empty", 400);
    if (!groupExists(w, r, *body.GroupID)) return;
    user->GroupID = *body.GroupID;
  }
  if (body.Enabled) user->Enabled = *body.Enabled;
  user->UpdatedAt = clock_.Now();
  if (Status s = users_.UpdateClientUser(r.Ctx(), *user); !s) {
    if (isUniqueViolation(s.error())) return error(w, "login already exists", 409);
    return internalError(w, "update user", s.error());
  }

  eb_.broadcastEvent(r.Ctx(), models::kEventClientUserUpdated,
                     models::Json(models::ClientUserPayload{*user, user->ID, user->GroupID}));
  // The client fetches new tokens, which carry the group as it is now.
  ws_.broadcastToUser(models::kEventGroupUpdated, groupIDMsg(user->GroupID), user->ID.String());
  // Tests the resulting state and not whether it changed: renaming an account that is already
  // disabled forces a logout again. It follows the store write, so a client that comes straight
  // back finds the account stored as disabled.
  if (!user->Enabled) forceLogout(ws_, user->ID.String());
  auditLog(r, "client_user_updated", "client_user", id->String());
  json(w, models::Json(readBack(r, *user)));
}

void clientUserHandlers::deleteClientUser(http::ResponseWriter& w, http::Request& r) {
  std::optional<models::UUID> id = pathUUID(w, r, "id");
  if (!id) return;
  // Looks the account up first so that an unknown id gets 404 and causes no event, logout or audit
  // line.
  if (auto user = users_.GetClientUser(r.Ctx(), *id); !user) {
    return storeError(w, user.error(), 404, "user not found", "get user");
  }
  if (Status s = users_.DeleteClientUser(r.Ctx(), *id); !s) {
    return internalError(w, "delete user", s.error());
  }
  eb_.broadcastEvent(r.Ctx(), models::kEventClientUserDeleted,
                     models::Json(models::ClientUserDeletedPayload{*id}));
  // Runs after the delete has succeeded; if the store fails, the account's connections are left
  // alone.
  forceLogout(ws_, id->String());
  auditLog(r, "client_user_deleted", "client_user", id->String());
  w.WriteHeader(204);
}

// Answers the request itself when it returns false, so the caller must return without writing a
// reply.
bool clientUserHandlers::groupExists(http::ResponseWriter& w, const http::Request& r,
                                     const models::UUID& id) {
  auto group = groups_.GetGroup(r.Ctx(), id);
  // The status is 400 and not 404 because the group id comes from the body: the request is wrong,
  // while the resource in the path is not what is missing.
  if (!group) storeError(w, group.error(), 400, "group not found", "get group");
  return group.has_value();
}

models::ClientUser clientUserHandlers::readBack(const http::Request& r,
                                                const models::ClientUser& fallback) {
  // The change is stored already; a failed read only loses the group name.
  auto stored = users_.GetClientUser(r.Ctx(), fallback.ID);
  // A failed read is not reported as an error, since the client could take that to mean its change
  // was not saved.
  return stored ? *stored : fallback;
}

}  // namespace nvr::api
