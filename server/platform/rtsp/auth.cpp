/*
 * Implements Basic and Digest authentication for both client and server. ParseHeader turns header
 * text into Params; ClientAuth::Accept picks one challenge and stores its fields, and Header then
 * signs requests from them. The server functions issue challenges and nonces, and check a Digest
 * answer by recomputing it with the same DigestResponse the client uses. Accept must succeed
 * before Header is called. Only ClientAuth keeps state between calls.
 */
#include "server/platform/rtsp/auth.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>
#include <charconv>

#include "server/platform/core/ascii.h"
#include "server/platform/core/crypto.h"
#include "server/platform/core/ids.h"

namespace nvr::rtsp::auth {
namespace {

// Quoted strings keep their content; backslash escapes the next character.
std::string quoteValue(std::string_view v) {
  // Without the escapes a quote inside the value would end it early, and the rest would read as
  // further parameters. ParseHeader undoes them: cam "1" survives the round trip.
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string_view Params::Get(std::string_view key) const {
  // A missing key and an empty value look the same to the caller. The view points into the map, so
  // it must not outlive this Params or a change to the entry.
  auto it = values.find(std::string(key));
  return it == values.end() ? std::string_view{} : std::string_view(it->second);
}

std::optional<Params> ParseHeader(std::string_view v) {
  // Commas are skipped like blanks, so empty list items such as "a=1,, b=2" do no harm.
  auto skipSpace = [&] {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == ','))
      v.remove_prefix(1);
  };
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  size_t sp = v.find_first_of(" \t");
  Params p;
  p.scheme = AsciiLower(v.substr(0, sp));
  if (p.scheme.empty()) return std::nullopt;
  v = sp == std::string_view::npos ? std::string_view{} : v.substr(sp);
  if (p.scheme == "basic") {
    // Basic credentials are one token68, not parameters.
    skipSpace();
    size_t end = v.find_first_of(" \t,");
    std::string_view token = v.substr(0, end);
    // In a token68 '=' may stand only at the end. In realm="x" other characters follow it, so a
    // Basic challenge falls through to the parameter loop.
    size_t eq = token.find('=');
    if (!token.empty() && (eq == std::string_view::npos ||
                           token.find_first_not_of('=', eq) == std::string_view::npos)) {
      p.values["token"] = token;  // token68, padding allowed
      return p;
    }
  }
  while (true) {
    skipSpace();
    if (v.empty()) break;
    size_t eq = v.find('=');
    // One piece without '=' rejects the whole header, not just that piece.
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key = AsciiLower(v.substr(0, eq));
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    v.remove_prefix(eq + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    std::string value;
    if (!v.empty() && v.front() == '"') {
      v.remove_prefix(1);
      bool closed = false;
      while (!v.empty()) {
        char c = v.front();
        v.remove_prefix(1);
        // The escaped character is taken unseen, so \" does not close the string. A backslash at
        // the very end has nothing to escape and is kept, but the string then fails as unclosed.
        if (c == '\\' && !v.empty()) {
          value.push_back(v.front());
          v.remove_prefix(1);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return std::nullopt;
    } else {
      // An unquoted value runs to the next comma, so blanks inside it stay. The comma is left in v
      // for skipSpace.
      size_t end = v.find(',');
      std::string_view raw = v.substr(0, end);
      while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t')) raw.remove_suffix(1);
      value = raw;
      v = end == std::string_view::npos ? std::string_view{} : v.substr(end);
    }
    if (key.empty()) return std::nullopt;
    // When a key is repeated, the last value wins.
    p.values[key] = std::move(value);
  }
  return p;
}

std::string BasicAuthorization(std::string_view user, std::string_view password) {
  return "Basic " + Base64Encode(fmt::format("{}:{}", user, password));
}

std::string MD5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string DigestResponse(const DigestInput& in) {
  std::string ha1 = MD5Hex(fmt::format("{}:{}:{}", in.user, in.realm, in.password));
  std::string ha2 = MD5Hex(fmt::format("{}:{}", in.method, in.uri));
  if (in.qop.empty()) return MD5Hex(fmt::format("{}:{}:{}", ha1, in.nonce, ha2));
  // nc is hashed as eight hex digits, 1 as "00000001". Header must write it in this same format or
  // the two ends hash different text.
  return MD5Hex(fmt::format("{}:{}:{:08x}:{}:{}:{}", ha1, in.nonce, in.nc, in.cnonce, in.qop, ha2));
}

bool ClientAuth::Accept(const std::vector<std::string_view>& challenges) {
  std::optional<Params> digest, basic;
  for (std::string_view c : challenges) {
    auto p = ParseHeader(c);
    if (!p) continue;
    std::string algorithm = AsciiLower(p->Get("algorithm"));
    // A challenge naming another algorithm, such as SHA-256, is passed over. Among usable ones the
    // first of each scheme is kept.
    if (p->scheme == "digest" && !digest && (algorithm.empty() || algorithm == "md5")) digest = p;
    if (p->scheme == "basic" && !basic) basic = p;
  }
  if (digest) {
    scheme_ = "digest";
    realm_ = digest->Get("realm");
    nonce_ = digest->Get("nonce");
    opaque_ = digest->Get("opaque");
    algorithm_ = digest->Get("algorithm");
    qop_.clear();
    // qop is a list; we speak "auth" only.
    std::string_view qops = digest->Get("qop");
    // Walks the comma-separated list: "auth,auth-int" selects "auth".
    while (!qops.empty()) {
      size_t comma = qops.find(',');
      std::string_view q = qops.substr(0, comma);
      while (!q.empty() && q.front() == ' ') q.remove_prefix(1);
      while (!q.empty() && q.back() == ' ') q.remove_suffix(1);
      if (AsciiLower(q) == "auth") qop_ = "auth";
      qops = comma == std::string_view::npos ? std::string_view{} : qops.substr(comma + 1);
    }
    // The count belongs to the nonce, so a new challenge starts it again and the next request
    // sends 1.
    nc_ = 0;
    return true;
  }
  if (basic) {
    scheme_ = "basic";
    return true;
  }
  return false;
}

std::string ClientAuth::Header(std::string_view method, std::string_view uri) {
  if (scheme_ == "basic") return BasicAuthorization(user_, password_);
  DigestInput in{user_, password_, realm_, nonce_, std::string(method), std::string(uri),
                 qop_,  0,         {}};
  std::string h = fmt::format("Digest username={}, realm={}, nonce={}, uri={}", quoteValue(user_),
                              quoteValue(realm_), quoteValue(nonce_), quoteValue(uri));
  // Both values must be set before DigestResponse runs, because they are hashed into the response
  // and also sent below for the server to repeat the calculation.
  if (!qop_.empty()) {
    in.nc = ++nc_;
    in.cnonce = HexEncode(RandomBytes(16));
  }
  h += fmt::format(", response=\"{}\"", DigestResponse(in));
  if (!algorithm_.empty()) h += ", algorithm=" + algorithm_;
  if (!opaque_.empty()) h += ", opaque=" + quoteValue(opaque_);
  if (!qop_.empty()) h += fmt::format(", qop=auth, nc={:08x}, cnonce=\"{}\"", in.nc, in.cnonce);
  return h;
}

bool VerifyBasic(const Params& authorization, std::string_view password) {
  if (authorization.scheme != "basic") return false;
  auto decoded = Base64Decode(authorization.Get("token"));
  if (!decoded) return false;
  // Splits at the first colon, since the password may contain more: "admin:pa:ss" gives "pa:ss".
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  return ConstantTimeEqual(std::string_view(*decoded).substr(colon + 1), password);
}

bool VerifyDigest(const Params& a, std::string_view method, std::string_view password) {
  if (a.scheme != "digest") return false;
  // Method and password come from the caller, so a header signed for SETUP fails when checked for
  // PLAY.
  DigestInput in{std::string(a.Get("username")),
                 std::string(password),
                 std::string(a.Get("realm")),
                 std::string(a.Get("nonce")),
                 std::string(method),
                 std::string(a.Get("uri")),
                 AsciiLower(a.Get("qop")),
                 0,
                 std::string(a.Get("cnonce"))};
  if (!in.qop.empty()) {
    if (in.qop != "auth") return false;
    std::string_view nc = a.Get("nc");
    try {
      // stoul throws when there are no digits or the number is out of range, so a missing nc ends
      // as a refusal.
      in.nc = static_cast<uint32_t>(std::stoul(std::string(nc), nullptr, 16));
    } catch (const std::exception&) {
      return false;
    }
  }
  return ConstantTimeEqual(DigestResponse(in), AsciiLower(a.Get("response")));
}

std::string MakeNonce(std::string_view key, int64_t unixSeconds) {
  std::string stamp = fmt::format("{:x}", unixSeconds);
  // Time 255 gives the stamp "ff" and an 18-character nonce.
  return stamp + HexEncode(HmacSha256(key, stamp)).substr(0, 16);
}

NonceState CheckNonce(std::string_view key, std::string_view nonce, int64_t nowSeconds,
                      int64_t maxAgeSeconds) {
  if (nonce.size() <= 16) return NonceState::Invalid;
  // The stamp varies in length, so the 16 MAC digits are counted from the end. The check above
  // ensures that at least one stamp digit remains.
  std::string_view stamp = nonce.substr(0, nonce.size() - 16);
  int64_t at = 0;
  auto [p, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), at, 16);
  if (ec != std::errc() || p != stamp.data() + stamp.size()) return NonceState::Invalid;
  // Rebuilding the nonce also rejects other spellings of the same time, such as leading zeros. It
  // comes before the age test, so Stale is reported only for nonces made with this key.
  if (!ConstantTimeEqual(MakeNonce(key, at), nonce) || at > nowSeconds) return NonceState::Invalid;
  return nowSeconds - at > maxAgeSeconds ? NonceState::Stale : NonceState::Valid;
}

std::vector<std::string> Challenges(std::string_view realm, std::string_view nonce, bool stale) {
  std::string digest =
      fmt::format("Digest realm={}, nonce={}, algorithm=MD5", quoteValue(realm), quoteValue(nonce));
  // Tells the client that only the nonce was too old, so it can retry with the new one without
  // asking for a password.
  if (stale) digest += ", stale=true";
  return {std::move(digest), fmt::format("Basic realm={}", quoteValue(realm))};
}

}  // namespace nvr::rtsp::auth
