#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nvr::rtsp::auth {

// One WWW-Authenticate challenge or Authorization credential:
// `Digest realm="x", nonce="y"` gives scheme "digest" and lower-case keys.
struct Params {
  std::string scheme;
  std::map<std::string, std::string> values;

  std::string_view Get(std::string_view key) const;
};
std::optional<Params> ParseHeader(std::string_view value);

// RFC 7617.
std::string BasicAuthorization(std::string_view user, std::string_view password);

// RFC 7616 with MD5 (what cameras speak); RFC 2617 without qop.
struct DigestInput {
  std::string user, password, realm, nonce, method, uri;
  std::string qop;     // "" or "auth"
  uint32_t nc = 0;     // with qop
  std::string cnonce;  // with qop
};
std::string MD5Hex(std::string_view data);
// The hex "response" value.
std::string DigestResponse(const DigestInput& in);

// Client side: learns from challenges and signs requests.
class ClientAuth {
 public:
  ClientAuth(std::string user, std::string password)
      : user_(std::move(user)), password_(std::move(password)) {}

  // Takes the challenges of a 401 (every WWW-Authenticate value), preferring
  // Digest over Basic. False when none is usable.
  bool Accept(const std::vector<std::string_view>& challenges);
  // True after Accept chose a scheme.
  bool Ready() const { return !scheme_.empty(); }
  // The Authorization value for the request; `uri` is the Request-URI as sent.
  std::string Header(std::string_view method, std::string_view uri);

 private:
  std::string user_, password_;
  std::string scheme_;  // "digest", "basic" or empty
  std::string realm_, nonce_, opaque_, qop_, algorithm_;
  uint32_t nc_ = 0;
};

// Server side: whether `authorization` (the header value) proves `password`
// for the request. Digest checks the response against the given nonce's realm;
// the caller checks the nonce itself. Comparisons run in constant time.
bool VerifyBasic(const Params& authorization, std::string_view password);
bool VerifyDigest(const Params& authorization, std::string_view method, std::string_view password);

// Stateless Digest nonces: hex(unix seconds) followed by the first 16 hex
// digits of HMAC-SHA256(key, that hex), so a server remembers nothing between
// the challenge and the answer.
std::string MakeNonce(std::string_view key, int64_t unixSeconds);
enum class NonceState { Valid, Stale, Invalid };
// Stale once older than `maxAgeSeconds`; Invalid when it was not made with the key
// or comes from the future.
NonceState CheckNonce(std::string_view key, std::string_view nonce, int64_t nowSeconds,
                      int64_t maxAgeSeconds);
// The WWW-Authenticate values a server sends with a 401: Digest first, then Basic.
std::vector<std::string> Challenges(std::string_view realm, std::string_view nonce, bool stale);

}  // namespace nvr::rtsp::auth
