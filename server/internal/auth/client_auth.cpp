/*
 * Issues and checks signed tokens for client users. Login and Refresh both end in issue, which
 * reads the user's group, builds the claims and signs an access and a refresh token over them.
 * ValidateToken goes the other way: it verifies the token, decodes the payload and, for an access
 * token, looks the user up again. Signing and verifying share one secret, loaded or created on
 * first need under a mutex and then kept in memory.
 */
#include "server/internal/auth/client_auth.h"

#include <optional>
#include <utility>

#include "server/internal/auth/jwt.h"
#include "server/internal/auth/password.h"
#include "server/pkg/models/json.h"
#include "server/platform/core/crypto.h"
#include "server/platform/core/ids.h"

namespace nvr::auth {

const Error ErrInvalidCredentials = Error::Fixed("invalid credentials");
const Error ErrUserNotFound = Error::Fixed("user not found");
const Error ErrUserDisabled = Error::Fixed("user account is disabled");
const Error ErrNotFound = Error::Fixed("not found");

namespace {

using models::Json;

int64_t unixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// TokenType and both times stay at their defaults: signToken takes them as arguments, so one
// claims value serves both tokens.
ClientClaims claimsOf(const models::ClientUser& user, const models::Group& group) {
  return ClientClaims{
      .UserID = user.ID.String(),
      .Login = user.Login,
      .GroupID = user.GroupID.String(),
      .Permissions = group.Permissions.value_or(std::vector<models::Permission>{}),
      .CameraGroupIDs = group.CameraGroupIDs.value_or(std::vector<models::UUID>{}),
  };
}

// A member that is absent or null leaves `out` as it is; another type fails.
bool readText(const Json& payload, const char* key, std::string& out) {
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readSeconds(const Json& payload, const char* key, int64_t& out) {
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return true;
  std::optional<int64_t> seconds = NumericDate(*it);
  if (seconds) out = *seconds;
  return seconds.has_value();
}

// Elements parsed before a bad one stay in `out`; decodeClaims then drops the whole value, so no
// partial list gets out.
template <class T, class Parse>
bool readList(const Json& payload, const char* key, std::vector<T>& out, Parse parse) {
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const Json& item : *it) {
    if (!item.is_string()) return false;
    std::optional<T> v = parse(item.get_ref<const std::string&>());
    if (!v) return false;
    out.push_back(std::move(*v));
  }
  return true;
}

// A wrong type fails the decoding, a missing member does not. A payload without "type" gives an
// empty TokenType, which ValidateToken returns as it is and Refresh refuses.
std::optional<ClientClaims> decodeClaims(const Json& payload) {
  ClientClaims c;
  bool ok = readText(payload, "login", c.Login) && readText(payload, "group_id", c.GroupID) &&
            readList(payload, "permissions", c.Permissions,
                     [](const std::string& s) { return std::optional<models::Permission>(s); }) &&
            readList(payload, "camera_group_ids", c.CameraGroupIDs,
                     [](const std::string& s) { return models::UUID::Parse(s); }) &&
            readText(payload, "type", c.TokenType) && readText(payload, "sub", c.UserID) &&
            readSeconds(payload, "exp", c.ExpiresAt) && readSeconds(payload, "iat", c.IssuedAt);
  if (!ok) return std::nullopt;
  return c;
}

}  // namespace

ClientService::ClientService(ClientUserStore& store, Clock& clock) : store_(store), clock_(clock) {}

std::unique_ptr<ClientService> NewClientService(ClientUserStore& store, Clock& clock) {
  return std::make_unique<ClientService>(store, clock);
}

Result<IssuedTokens> ClientService::Login(const Context& ctx, std::string_view login,
                                          std::string_view password) {
  auto user = store_.GetClientUserByLogin(ctx, login);
  if (!user) {
    // A store failure keeps its own error, so a busy database does not look like a wrong password.
    if (!Is(user.error(), ErrNotFound)) return Fail(Wrap("get user", user.error()));
    (void)PasswordMatches(kDummyPasswordHash, password);  // the same cost as a real login
    return Fail(ErrInvalidCredentials);
  }
  if (!user->Enabled) {
    (void)PasswordMatches(user->PasswordHash, password);  // the same cost as a real login
    return Fail(ErrInvalidCredentials);
  }
  const bool passwordOK = PasswordMatches(user->PasswordHash, password);
  // The store may find "admin" for "Admin", so the stored login is compared byte for byte. The
  // password check has already run by then, so a login mismatch does not save its cost.
  if (!ConstantTimeEqual(user->Login, login) || !passwordOK) return Fail(ErrInvalidCredentials);
  return issue(ctx, *user);
}

Result<IssuedTokens> ClientService::Refresh(const Context& ctx, std::string_view refreshToken) {
  // For an access token this also checks the user, so one of a disabled user fails here with
  // ErrUserDisabled before its type is looked at.
  auto claims = ValidateToken(ctx, refreshToken);
  if (!claims) return Fail(claims.error());
  std::optional<models::UUID> id = models::UUID::Parse(claims->UserID);
  if (claims->TokenType != kTokenTypeRefresh || !id) return Fail(ErrInvalidToken);
  // Only a user that is gone logs the client out; a store failure (a busy
  // database) must not.
  auto user = store_.GetClientUser(ctx, *id);
  if (!user) {
    if (Is(user.error(), ErrNotFound)) return Fail(ErrUserNotFound);
    return Fail(Wrap("get user", user.error()));
  }
  if (!user->Enabled) return Fail(ErrUserDisabled);
  return issue(ctx, *user);
}

Result<ClientClaims> ClientService::ValidateToken(const Context& ctx, std::string_view token) {
  // The secret comes before any look at the token: even an empty token creates it on a new node,
  // and a store failure is reported as such and not as an invalid token.
  auto secret = getOrCreateSecret(ctx);
  if (!secret) return Fail(secret.error());
  auto payload = VerifyJWT(token, *secret, clock_.Now());
  if (!payload) return Fail(payload.error());
  std::optional<ClientClaims> claims = decodeClaims(*payload);
  if (!claims) return Fail(ErrInvalidToken);
  // Other types, an empty one included, return without a user lookup. Refresh does its own,
  // because it reports a deleted user as ErrUserNotFound where the code below gives
  // ErrUserDisabled.
  if (claims->TokenType != kTokenTypeAccess) return *claims;

  std::optional<models::UUID> id = models::UUID::Parse(claims->UserID);
  if (!id) return Fail(ErrInvalidToken);
  auto user = store_.GetClientUser(ctx, *id);
  if (!user) {
    if (Is(user.error(), ErrNotFound)) return Fail(ErrUserDisabled);
    return Fail(Wrap("get user", user.error()));
  }
  if (!user->Enabled) return Fail(ErrUserDisabled);
  return *claims;
}

Result<IssuedTokens> ClientService::issue(const Context& ctx, const models::ClientUser& user) {
  auto group = store_.GetGroup(ctx, user.GroupID);
  // A user whose group is gone gets no tokens; there is no fallback to empty permissions.
  if (!group) return Fail(Wrap("get group", group.error()));
  ClientClaims claims = claimsOf(user, *group);
  auto pair = generateTokenPair(ctx, claims);
  if (!pair) return Fail(pair.error());
  return IssuedTokens{std::move(*pair), std::move(claims)};
}

Result<TokenPair> ClientService::generateTokenPair(const Context& ctx, const ClientClaims& claims) {
  // One clock reading serves both tokens, so they share iat. At 1700000000 the access token
  // expires at 1700000900 and the refresh token at 1700604800.
  const Time now = clock_.Now();
  auto access = signToken(ctx, claims, kTokenTypeAccess, now, now + kAccessTokenLifetime);
  if (!access) return Fail(access.error());
  auto refresh = signToken(ctx, claims, kTokenTypeRefresh, now, now + kRefreshTokenLifetime);
  if (!refresh) return Fail(refresh.error());
  return TokenPair{std::move(*access), std::move(*refresh), kAccessTokenLifetime.count()};
}

Result<std::string> ClientService::signToken(const Context& ctx, const ClientClaims& claims,
                                             std::string_view tokenType, Time issuedAt,
                                             Time expiresAt) {
  auto secret = getOrCreateSecret(ctx);
  if (!secret) return Fail(secret.error());
  Json payload = {
      {"login", claims.Login}, {"group_id", claims.GroupID}, {"permissions", claims.Permissions}};
  // An empty list means every camera and is written by leaving the member out; readList turns its
  // absence back into an empty list.
  if (!claims.CameraGroupIDs.empty()) {
    Json ids = Json::array();
    for (const models::UUID& id : claims.CameraGroupIDs) ids.push_back(id.String());
    payload["camera_group_ids"] = std::move(ids);
  }
  payload["type"] = tokenType;
  payload["sub"] = claims.UserID;
  payload["exp"] = unixSeconds(expiresAt);
  payload["iat"] = unixSeconds(issuedAt);
  return SignJWT(payload, *secret);
}

Result<std::string> ClientService::getOrCreateSecret(const Context& ctx) {
  std::lock_guard lock(secretMu_);
  if (!secret_.empty()) return secret_;
  auto stored = store_.GetConfig(ctx, kSecretConfigKey);
  if (stored) {
    // Text that does not decode, or decodes to nothing, falls through to a new secret, which ends
    // the tokens signed with an earlier one. The length is not checked: a five-byte secret is used
    // as it is.
    if (std::optional<std::string> bytes = Base64URLDecode(*stored); bytes && !bytes->empty()) {
      secret_ = std::move(*bytes);
      return secret_;
    }
  } else if (!Is(stored.error(), ErrNotFound)) {
    // Replacing the secret on a passing read failure would log out every client.
    return Fail(Wrap("read client jwt secret", stored.error()));
  }
  std::string fresh = RandomBytes(kSecretBytes);
  // Stored before it is cached. If the write fails, secret_ stays empty and the next call starts
  // over, so no token is signed with a secret that a restart would lose.
  if (auto st = store_.SetConfig(ctx, kSecretConfigKey, Base64URLEncode(fresh)); !st) {
    return Fail(st.error());
  }
  secret_ = std::move(fresh);
  return secret_;
}

}  // namespace nvr::auth
