#pragma once

// Password hashes: bcrypt ("$2b$") through libcrypt.

#include <string>
#include <string_view>

#include "server/platform/core/error.h"

namespace nvr::auth {

inline constexpr int kBcryptCost = 12;

// A bcrypt hash of cost 12 that no password matches. Logins that do not exist
// are compared against it, so that they cost as much as those that do.
inline constexpr std::string_view kDummyPasswordHash =
    "$2b$12$.O4yHQ2.cpgNb1F7Wt76weZ3hvuRkcFqH6T7D9cya/k4J1RFdKrJK";

// "$2b$12$..." with a fresh salt. A password holding a NUL byte is refused:
// libcrypt would hash only the part before it.
Result<std::string> HashPassword(std::string_view password);

// True when `password` matches the bcrypt `hash`. Every call costs one bcrypt
// computation, also for a hash that is not bcrypt (compared against the dummy
// then) and for a password holding a NUL byte (never a match).
bool PasswordMatches(std::string_view hash, std::string_view password);

}  // namespace nvr::auth
