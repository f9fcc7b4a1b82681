/*
 * Turns a JSON payload into a compact HMAC token and, in the other direction, gives the payload
 * back once the token has passed its checks. Both directions meet in hmac(), which runs over the
 * encoded text "header.payload" and not over the JSON, so verifying never depends on how a payload
 * would be written again. Checks run in a fixed order: shape, algorithm, signature, payload,
 * expiry. The first failure decides the error, which is why a badly signed token is reported as
 * invalid even when it has also expired.
 */
#include "server/internal/auth/jwt.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "server/platform/core/crypto.h"
#include "server/platform/core/ids.h"

namespace nvr::auth {

const Error ErrInvalidToken = Error::Fixed("invalid token");
const Error ErrTokenExpired = Error::Fixed("token expired");

namespace {

struct algorithm {
  std::string_view name;  // "alg" of the header
  const char* digest;     // OpenSSL's digest name
};
// Names are matched exactly and by case, so adding a row here is what makes an algorithm
// acceptable. SignJWT signs with row 0, which must stay the one named in its fixed header text.
constexpr std::array<algorithm, 3> kAlgorithms{
    {{"HS256", "SHA256"}, {"HS384", "SHA384"}, {"HS512", "SHA512"}}};

std::optional<std::string> hmac(const char* digest, std::string_view key, std::string_view data) {
  // An empty key would make every signature forgeable by anyone.
  if (key.empty()) return std::nullopt;
  std::string out(EVP_MAX_MD_SIZE, '\0');
  size_t len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                reinterpret_cast<unsigned char*>(out.data()), out.size(), &len) == nullptr) {
    return std::nullopt;
  }
  // The buffer has room for the largest digest; the unused zeros must go, or they would be encoded
  // into the signature. SHA-256 leaves 32 bytes.
  out.resize(len);
  return out;
}

// Invalid UTF-8 becomes U+FFFD rather than failing the token.
std::string compact(const models::Json& v) {
  return v.dump(-1, ' ', false, models::Json::error_handler_t::replace);
}

std::optional<models::Json> decodeObject(std::string_view part) {
  std::optional<std::string> text = Base64URLDecode(part);
  if (!text) return std::nullopt;
  // With exceptions turned off, malformed JSON yields a discarded value, which the object test
  // below refuses along with arrays and scalars.
  models::Json v = models::Json::parse(*text, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<int64_t> NumericDate(const models::Json& v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Tested before the signed case, because is_number_integer() also holds for unsigned values:
  // 2^63 read as int64_t would turn negative, here it becomes 2^63 - 1.
  if (v.is_number_unsigned()) return int64_t(std::min<uint64_t>(v.get<uint64_t>(), kMax));
  if (v.is_number_integer()) return v.get<int64_t>();
  if (!v.is_number_float() || !std::isfinite(v.get<double>())) return std::nullopt;
  const double seconds = std::trunc(v.get<double>());
  // Converting a double outside the int64_t range is undefined, so the limit sits just below 2^63
  // (about 9.223e18) and larger values saturate.
  if (seconds >= 9.2e18) return kMax;
  if (seconds <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return int64_t(seconds);
}

Result<std::string> SignJWT(const models::Json& payload, std::string_view key) {
  static const std::string header = Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})");
  std::string token = header + "." + Base64URLEncode(compact(payload));
  std::optional<std::string> sig = hmac(kAlgorithms[0].digest, key, token);
  if (!sig) return Fail("sign token: hmac failed");
  return token + "." + Base64URLEncode(*sig);
}

Result<models::Json> VerifyJWT(std::string_view token, std::string_view key, Time now) {
  size_t dot1 = token.find('.');
  // A missing first dot is passed on as npos; searching from npos + 1 would wrap to 0 and start
  // over. Exactly two dots are required, so "a.b" and "a.b.c." both fail.
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Fail(ErrInvalidToken);
  }
  std::optional<models::Json> header = decodeObject(token.substr(0, dot1));
  if (!header) return Fail(ErrInvalidToken);
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) return Fail(ErrInvalidToken);
  const algorithm* chosen = nullptr;
  for (const algorithm& a : kAlgorithms) {
    if (alg->get_ref<const std::string&>() == a.name) chosen = &a;
  }
  if (chosen == nullptr) return Fail(ErrInvalidToken);

  // The payload is only decoded once the signature holds.
  std::optional<std::string> sig = Base64URLDecode(token.substr(dot2 + 1));
  std::optional<std::string> want = hmac(chosen->digest, key, token.substr(0, dot2));
  if (!sig || !want || !ConstantTimeEqual(*sig, *want)) return Fail(ErrInvalidToken);

  // For "aa.bbb.cc" the dots are at 2 and 6, so the payload starts at 3 and is 6 - 2 - 1 = 3 long.
  std::optional<models::Json> payload = decodeObject(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return Fail(ErrInvalidToken);
  auto expClaim = payload->find("exp");
  if (expClaim == payload->end()) return Fail(ErrInvalidToken);
  std::optional<int64_t> exp = NumericDate(*expClaim);
  if (!exp) return Fail(ErrInvalidToken);
  int64_t nowSeconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (nowSeconds >= *exp) return Fail(ErrTokenExpired);
  return std::move(*payload);
}

}  // namespace nvr::auth
