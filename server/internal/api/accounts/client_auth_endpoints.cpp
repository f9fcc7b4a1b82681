/*
 * Answers the client's setup status, setup, login, refresh and logout requests. Setup and login
 * pass the rate limiter and a body limit first, then obtain tokens from the client service. The
 * access token goes into the JSON body and the refresh token into an HttpOnly cookie, which
 * refresh reads back and replaces and logout clears. Setup also makes the first account and its
 * administrators' group, with a mutex held from the check for existing accounts until the account
 * is stored. Handlers name the audit actor themselves, because these requests carry no access
 * token.
 */
#include "server/internal/api/accounts/client_auth_endpoints.h"

#include <fmt/format.h>

#include <chrono>

#include "server/internal/api/accounts/admin_group.h"
#include "server/internal/api/accounts/audit.h"
#include "server/internal/auth/client_ip.h"
#include "server/internal/auth/jwt.h"
#include "server/internal/auth/password.h"
#include "server/internal/auth/validate.h"
#include "server/pkg/models/event_log.h"
#include "server/platform/http/json.h"

namespace nvr::api {

namespace {

struct credentials {
  std::string Login;
  std::string Password;
};
void from_json(const models::Json& j, credentials& v) {
  models::detail::Reader{j}("login", v.Login)("password", v.Password);
}

// The access token and the claims in it; the refresh token goes in the cookie
// only. Keys in byte order.
nvr::json::Sorted tokenReply(const auth::IssuedTokens& t) {
  // Starting from an explicit array makes a user without camera groups get [] instead of null.
  nvr::json::Sorted cameraGroups = nvr::json::Sorted::array();
  for (const models::UUID& id : t.Claims.CameraGroupIDs) cameraGroups.push_back(id.String());
  return nvr::json::Sorted{{"access_token", t.Pair.AccessToken},
                           {"camera_group_ids", std::move(cameraGroups)},
                           {"expires_in", t.Pair.ExpiresIn},
                           {"group_id", t.Claims.GroupID},
                           {"login", t.Claims.Login},
                           {"permissions", t.Claims.Permissions},
                           {"user_id", t.Claims.UserID}};
}

// Secure only when the client reached us over TLS, directly or through a
// proxy that says so (exactly "https": other spellings are not trusted).
void writeRefreshCookie(http::ResponseWriter& w, const http::Request& r, std::string_view value,
                        int maxAge) {
  bool secure = r.IsTLS() || r.Header("X-Forwarded-Proto") == "https";
  // The header is added, not set, so other cookies on the same reply survive.
  w.Header().Add("Set-Cookie",
                 fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly{}; SameSite=Lax", kRefreshCookie,
                             value, maxAge, secure ? "; Secure" : ""));
}

}  // namespace

// Maps an error of the client service to a status: 403 for a disabled account, 401 for bad
// credentials or tokens. Everything else, such as a storage failure or a cancellation, is 500,
// which callers test for to keep its text out of the reply.
int clientAuthErrorCode(const Error& err) {
  if (Is(err, auth::ErrUserDisabled)) return 403;
  if (Is(err, auth::ErrInvalidCredentials) || Is(err, auth::ErrUserNotFound) ||
      Is(err, auth::ErrInvalidToken) || Is(err, auth::ErrTokenExpired)) {
    return 401;
  }
  return 500;
}

void setClientRefreshCookie(http::ResponseWriter& w, const http::Request& r,
                            std::string_view refreshToken) {
  // The cookie expires together with the token it carries.
  writeRefreshCookie(w, r, refreshToken,
                     int(std::chrono::seconds(auth::kRefreshTokenLifetime).count()));
}

// A browser replaces a cookie of the same name and path, so this goes through the same writer as
// setting it; Max-Age=0 then makes the browser drop it.
void clearClientRefreshCookie(http::ResponseWriter& w, const http::Request& r) {
  writeRefreshCookie(w, r, "", 0);
}

// Apart from the base, the members are references, so the services passed in must outlive the
// handlers.
clientAuthHandlers::clientAuthHandlers(base b, auth::ClientService& tokens,
                                       storage::AccountStore& users, storage::GroupStore& groups,
                                       EventBus& eb, auth::rateLimiter& limiter, Clock& clock)
    : base(std::move(b)),
      tokens_(tokens),
      users_(users),
      groups_(groups),
      eb_(eb),
      limiter_(limiter),
      clock_(clock) {}

void clientAuthHandlers::clientAuthStatus(http::ResponseWriter& w, http::Request& r) {
  auto users = users_.ListClientUsers(r.Ctx());
  if (!users) return internalError(w, "client setup status", users.error());
  // A missing list and an empty one both mean that no account exists yet.
  bool required = !*users || (*users)->empty();
  json(w, nvr::json::Sorted{{"setup_required", required}});
}

void clientAuthHandlers::clientAuthSetup(http::ResponseWriter& w, http::Request& r) {
  // The limit comes before the body is read, so a refused request costs little. Login draws on the
  // same limiter.
  if (!limiter_.allow(auth::clientIP(r.RemoteAddr()))) return tooManyRequests(w, r);
  limitBody(r, kAuthBodyLimit);
  credentials body;
  if (!decodeJSON(w, r, body)) return;

  // Held from the check to the insert: otherwise two first requests at once could both find no
  // account and each create one.
  std::unique_lock lock(setupMu_);
  auto users = users_.ListClientUsers(r.Ctx());
  if (!users) return internalError(w, "client setup", users.error());
  // Checked before the credentials, so a node that is already set up answers 409 even to an
  // invalid login or password.
  if (*users && !(*users)->empty()) return error(w, "setup already completed", 409);
  if (Status s = auth::validateLogin(body.Login); !s) return error(w, s.error(), 400);
  if (Status s = auth::validatePassword(body.Password); !s) return error(w, s.error(), 400);

  Time now = clock_.Now();
  // This can store a group, so it waits until the credentials are accepted. If a later step fails,
  // the group stays and the next attempt reuses it.
  std::optional<models::Group> group = setupGroup(w, r, now);
  if (!group) return;
  auto hash = auth::HashPassword(body.Password);
  if (!hash) return internalError(w, "hash password", hash.error());
  models::ClientUser user{.ID = models::UUID::New(),
                          .Login = body.Login,
                          .PasswordHash = std::move(*hash),
                          .GroupID = group->ID,
                          .Enabled = true,
                          .CreatedAt = now,
                          .UpdatedAt = now};
  if (Status s = users_.CreateClientUser(r.Ctx(), user); !s) {
    // The store's own unique rule can still refuse the login, which is the caller's conflict and
    // not a server failure.
    if (isUniqueViolation(s.error())) return error(w, "login already exists", 409);
    return internalError(w, "client setup user", s.error());
  }
  // The account is stored now, so a setup waiting for the lock will find it and get 409. The
  // events and the login need no lock.
  lock.unlock();

  // The group is announced before the user, whose payload refers to it by id.
  eb_.broadcastEvent(r.Ctx(), models::kEventGroupUpdated,
                     models::Json(models::GroupPayload{*group}));
  eb_.broadcastEvent(r.Ctx(), models::kEventClientUserUpdated,
                     models::Json(models::ClientUserPayload{user, user.ID, user.GroupID}));

  // The tokens come from the ordinary login path. If it fails, the account remains: a second setup
  // would get 409, and the client has to log in instead.
  auto issued = tokens_.Login(r.Ctx(), body.Login, body.Password);
  if (!issued) return internalError(w, "client setup login", issued.error());
  // Without a named actor the audit row would be attributed to "admin", since the request has no
  // client identity.
  auditSetActor(r, std::string(kActorClient), user.ID.String(), user.Login);
  auditLog(r, "client_setup", "client_user", user.ID.String(),
           nvr::json::Sorted{{"login", user.Login}});
  // The cookie is a header, so it has to be added before the body is written.
  setClientRefreshCookie(w, r, issued->Pair.RefreshToken);
  json(w, tokenReply(*issued));
}

// Returns the group for the first account, either found or newly made. On nullopt the error reply
// has already been written, so the caller must just return.
std::optional<models::Group> clientAuthHandlers::setupGroup(http::ResponseWriter& w,
                                                            const http::Request& r, Time now) {
  auto groups = groups_.ListGroups(r.Ctx());
  if (!groups) {
    internalError(w, "client setup group", groups.error());
    return std::nullopt;
  }
  // Every account was deleted while the group stayed: reuse it, or setup
  // would fail on its unique name and the node would stay locked.
  if (std::optional<models::Group> admin =
          findAdminGroup(groups->value_or(std::vector<models::Group>{}))) {
    // This tests whether the call failed, not whether it changed anything: a group that was
    // already complete yields false inside a successful result. The restore works on this copy, so
    // the group returned below has the full set.
    if (auto restored = restoreAdminPermissions(r.Ctx(), groups_, *admin, now); !restored) {
      internalError(w, "client setup group", restored.error());
      return std::nullopt;
    }
    return admin;
  }
  models::Group g{.ID = adminGroupID(),
                  .Name = std::string(kAdminGroupName),
                  .Description = "Full access (created during client setup)",
                  .Permissions = models::AllPermissions(),
                  .CameraGroupIDs = std::vector<models::UUID>{},
                  .CreatedAt = now,
                  .UpdatedAt = now};
  if (Status s = groups_.CreateGroup(r.Ctx(), g); !s) {
    internalError(w, "client setup group", s.error());
    return std::nullopt;
  }
  return g;
}

void clientAuthHandlers::clientAuthLogin(http::ResponseWriter& w, http::Request& r) {
  if (!limiter_.allow(auth::clientIP(r.RemoteAddr()))) return tooManyRequests(w, r);
  limitBody(r, kAuthBodyLimit);
  credentials body;
  if (!decodeJSON(w, r, body)) return;
  // Only emptiness is checked, not the rules setup applies to new credentials. This refusal leaves
  // no audit row.
  if (body.Login.empty() || body.Password.empty()) {
    return error(w, "login and password required", 400);
  }
  auto issued = tokens_.Login(r.Ctx(), body.Login, body.Password);
  if (!issued) {
    int code = clientAuthErrorCode(issued.error());
    // A client that went away is answered quietly by error().
    if (code >= 500 && Is(issued.error(), ErrCanceled)) return error(w, issued.error(), code);
    // A server failure says nothing about the credentials, so it is logged and not audited as a
    // failed login.
    if (code >= 500) {
      log.Error("client auth login", {{"err", issued.error()}});
      return http::WriteError(w, "internal error", 500);
    }
    // The id stays empty because the login may belong to no account; the name is recorded as it
    // was sent.
    auditSetActor(r, std::string(kActorClient), "", body.Login);
    auditLog(r, "client_login_failed", "", "");
    return error(w, issued.error(), code);
  }
  auditSetActor(r, std::string(kActorClient), issued->Claims.UserID, issued->Claims.Login);
  auditLog(r, "client_login", "", "");
  setClientRefreshCookie(w, r, issued->Pair.RefreshToken);
  json(w, tokenReply(*issued));
}

// Trades the cookie's refresh token for new tokens. No audit action is named here, so refreshing
// leaves no row.
void clientAuthHandlers::clientAuthRefresh(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> cookie = r.Cookie(kRefreshCookie);
  if (!cookie || cookie->empty()) return error(w, "no refresh token", 401);
  auto issued = tokens_.Refresh(r.Ctx(), *cookie);
  if (!issued) {
    const Error& err = issued.error();
    if (Is(err, auth::ErrInvalidToken) || Is(err, auth::ErrTokenExpired)) {
      // An invalid or expired token can never work again, so the cookie is dropped. Other
      // failures, such as a disabled account or a storage error, keep it for a later try.
      clearClientRefreshCookie(w, r);
      return error(w, "invalid refresh token", 401);
    }
    int code = clientAuthErrorCode(err);
    if (code >= 500 && Is(err, ErrCanceled)) return error(w, err, code);  // as at login
    if (code >= 500) {
      log.Error("client auth refresh", {{"err", err}});
      return http::WriteError(w, "internal error", 500);
    }
    return error(w, err, code);
  }
  // The new token replaces the old cookie, and its Max-Age starts over at the full lifetime.
  setClientRefreshCookie(w, r, issued->Pair.RefreshToken);
  json(w, tokenReply(*issued));
}

void clientAuthHandlers::clientAuthLogout(http::ResponseWriter& w, http::Request& r) {
  // Only a genuine refresh token names who signs out: the route is open, and
  // an anonymous call must not write replicated rows in anyone's name.
  if (std::optional<std::string> cookie = r.Cookie(kRefreshCookie); cookie && !cookie->empty()) {
    auto claims = tokens_.ValidateToken(r.Ctx(), *cookie);
    // The type is checked too, because a valid access token placed in the cookie would also pass
    // validation.
    if (claims && claims->TokenType == auth::kTokenTypeRefresh) {
      auditSetActor(r, std::string(kActorClient), claims->UserID, claims->Login);
      auditLog(r, "client_logout", "", "");
    }
  }
  // Runs with or without a valid token, so signing out twice gives 204 both times.
  clearClientRefreshCookie(w, r);
  w.WriteHeader(204);
}

}  // namespace nvr::api
