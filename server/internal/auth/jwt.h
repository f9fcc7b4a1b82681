#pragma once

// JSON Web Tokens in compact form, signed with HMAC. We sign with HS256 and
// accept HS256, HS384 and HS512; every other algorithm ("none" included) is
// refused, so a token is only ever checked against our own key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/pkg/models/json.h"
#include "server/platform/core/error.h"
#include "server/platform/core/time.h"

namespace nvr::auth {

// "invalid token" and "token expired", compared with Is().
extern const Error ErrInvalidToken;
extern const Error ErrTokenExpired;

// A numeric date ("exp", "iat") as whole Unix seconds: a fraction is cut, as
// JWT libraries do by default; nothing when `v` is not a number.
std::optional<int64_t> NumericDate(const models::Json& v);

// header.payload.signature for {"alg":"HS256","typ":"JWT"} and `payload` (an
// object, written in its key order).
Result<std::string> SignJWT(const models::Json& payload, std::string_view key);

// The payload of `token` once its signature under `key` checks out and its
// "exp" (required, Unix seconds) lies after `now`, without leeway.
// ErrTokenExpired for a genuine token past its expiry; ErrInvalidToken for
// anything else: malformed parts, another algorithm, a bad signature, a
// missing or non-numeric "exp".
Result<models::Json> VerifyJWT(std::string_view token, std::string_view key, Time now);

}  // namespace nvr::auth
