#pragma once

// Client tokens: a short-lived access token for every protected request and a
// long-lived refresh token that only buys a new pair. Tokens are stateless and
// signed with this node's own secret (kept in its node settings, which are not
// replicated), so only the issuing node accepts them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/models/user.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/core/clock.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"

namespace nvr::auth {

// Fixed errors, compared with Is(). ErrInvalidToken and ErrTokenExpired are
// declared in jwt.h.
extern const Error ErrInvalidCredentials;  // "invalid credentials"
extern const Error ErrUserNotFound;        // "user not found"
extern const Error ErrUserDisabled;        // "user account is disabled"
// "not found": what ClientUserStore reports for a missing row or setting.
extern const Error ErrNotFound;

inline constexpr std::string_view kTokenTypeAccess = "client_access";
inline constexpr std::string_view kTokenTypeRefresh = "client_refresh";
inline constexpr std::chrono::seconds kAccessTokenLifetime{900};
inline constexpr std::chrono::seconds kRefreshTokenLifetime{604'800};
// node_config key of the signing secret: 32 random bytes, unpadded URL-safe Base64.
inline constexpr std::string_view kSecretConfigKey = "client_jwt_secret";
inline constexpr size_t kSecretBytes = 32;

// The store as the token service uses it. A missing user, group or setting is
// ErrNotFound (possibly wrapped); every other error is a failure of the store.
class ClientUserStore {
 public:
  virtual ~ClientUserStore() = default;
  virtual Result<models::ClientUser> GetClientUser(const Context& ctx, const models::UUID& id) = 0;
  virtual Result<models::ClientUser> GetClientUserByLogin(const Context& ctx,
                                                          std::string_view login) = 0;
  virtual Result<std::string> GetConfig(const Context& ctx, std::string_view key) = 0;
  virtual Result<models::Group> GetGroup(const Context& ctx, const models::UUID& id) = 0;
  virtual Status SetConfig(const Context& ctx, std::string_view key, std::string_view value) = 0;
};

// The content of a token.
struct ClientClaims {
  std::string UserID;
  std::string Login;
  std::string GroupID;
  std::vector<models::Permission> Permissions;  // the group's when the token was issued
  std::vector<models::UUID> CameraGroupIDs;     // empty: every camera
  std::string TokenType;                        // kTokenTypeAccess or kTokenTypeRefresh
  int64_t IssuedAt = 0;                         // Unix seconds
  int64_t ExpiresAt = 0;                        // Unix seconds

  bool operator==(const ClientClaims&) const = default;
};

struct TokenPair {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresIn = 0;  // the access token's lifetime in seconds
};

// What a login or a refresh gives: the new pair and the claims in it.
struct IssuedTokens {
  TokenPair Pair;
  ClientClaims Claims;
};

class ClientService {
 public:
  explicit ClientService(ClientUserStore& store, Clock& clock = Clock::Real());

  // Every path costs one bcrypt comparison, so that a failure tells nothing:
  // an unknown login, a disabled user and a wrong password are all
  // ErrInvalidCredentials.
  Result<IssuedTokens> Login(const Context& ctx, std::string_view login, std::string_view password);
  // A new pair from a refresh token, with the user's current group. The old
  // token stays valid until it expires.
  Result<IssuedTokens> Refresh(const Context& ctx, std::string_view refreshToken);
  // The claims of a token of any type (callers check TokenType). An access
  // token's user must still exist and be enabled, else ErrUserDisabled.
  Result<ClientClaims> ValidateToken(const Context& ctx, std::string_view token);

 private:
  Result<IssuedTokens> issue(const Context& ctx, const models::ClientUser& user);
  Result<TokenPair> generateTokenPair(const Context& ctx, const ClientClaims& claims);
  Result<std::string> signToken(const Context& ctx, const ClientClaims& claims,
                                std::string_view tokenType, Time issuedAt, Time expiresAt);
  Result<std::string> getOrCreateSecret(const Context& ctx);

  ClientUserStore& store_;
  Clock& clock_;
  // Held across the store calls of getOrCreateSecret: two first requests must
  // not create two secrets.
  std::mutex secretMu_;
  std::string secret_;  // raw bytes; empty until first needed
};

std::unique_ptr<ClientService> NewClientService(ClientUserStore& store,
                                                Clock& clock = Clock::Real());

}  // namespace nvr::auth
