#pragma once

// Test helper: tokens put together by hand, to forge what our signer never
// writes (other algorithms, broken parts).

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>

#include "server/pkg/models/json.h"
#include "server/platform/core/error.h"
#include "server/platform/core/ids.h"

namespace nvr::auth::testing {

// HMAC through OpenSSL's older one-shot call, apart from the code under test.
inline std::string hmac(std::string_view alg, std::string_view key, std::string_view data) {
  const EVP_MD* md = alg == "HS384" ? EVP_sha384() : alg == "HS512" ? EVP_sha512() : EVP_sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// header.payload.signature, the signature made with HMAC of `alg` (SHA-256
// for any name that is not HS384 or HS512).
inline std::string forge(const models::Json& header, const models::Json& payload,
                         std::string_view key) {
  auto it = header.find("alg");
  std::string alg = it != header.end() && it->is_string() ? it->get<std::string>() : "";
  std::string signingInput = Base64URLEncode(header.dump()) + "." + Base64URLEncode(payload.dump());
  return signingInput + "." + Base64URLEncode(hmac(alg, key, signingInput));
}

// "ok", or the error's text ("invalid token", "token expired").
inline std::string outcome(const Result<models::Json>& got) {
  return got ? "ok" : got.error().Message();
}

inline models::Json header(std::string_view alg) { return {{"alg", alg}, {"typ", "JWT"}}; }

}  // namespace nvr::auth::testing
