#include "server/internal/auth/password.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "server/platform/core/crypto.h"

namespace nvr::auth {

namespace {

bool isBcrypt(std::string_view hash) {
  return hash.starts_with("$2b$") || hash.starts_with("$2a$") || hash.starts_with("$2y$");
}

// crypt_r of `password` under `setting` (a salt or a whole hash); empty on
// failure. The work area is about 32 KiB, too much for a handler's stack.
std::string bcrypt(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), setting.c_str(), data.get());
  // libcrypt reports failure as NULL or as a text starting with '*'.
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) {
    return Fail("hash password: password contains a NUL byte");
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt, sizeof salt) == nullptr) {
    return Fail(Errorf("hash password: gensalt: {}", std::strerror(errno)));
  }
  std::string hash = bcrypt(std::string(password), salt);
  if (hash.empty()) return Fail("hash password: crypt failed");
  return hash;
}

bool PasswordMatches(std::string_view hash, std::string_view password) {
  const bool bcryptHash = isBcrypt(hash);
  const std::string setting(bcryptHash ? hash : kDummyPasswordHash);
  const std::string computed = bcrypt(std::string(password), setting);
  return bcryptHash && password.find('\0') == std::string_view::npos && !computed.empty() &&
         ConstantTimeEqual(computed, hash);
}

}  // namespace nvr::auth
