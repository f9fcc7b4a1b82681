/*
 * Checks signing and verification against tokens forged by a second HMAC path, so that an error
 * shared by SignJWT and VerifyJWT cannot hide itself. The clock is a constant passed into each
 * verification, which makes the expiry cases exact to the nanosecond. Refusals are told apart by
 * their error text, since a token that is genuine but late must not look like a forged one.
 */
#include "server/internal/auth/jwt.h"

#include <gtest/gtest.h>

#include "server/internal/auth/jwt_testing.h"

namespace nvr::auth {
namespace {

using models::Json;
using testing::forge;
using testing::header;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
const Time kNow = Time(std::chrono::seconds(1'700'000'000));

// Part `i`, counted from 0, of a dotted token. In "aa.bb.cc" part 1 begins at 3 and ends at the
// dot at 5. The last part finds no further dot; the huge length that results is clamped by substr
// to the end of the text.
std::string part(std::string_view token, int i) {
  size_t begin = 0;
  for (int n = 0; n < i; ++n) begin = token.find('.', begin) + 1;
  return std::string(token.substr(begin, token.find('.', begin) - begin));
}

TEST(JWT, SignsHS256AndReadsItBack) {
  Json payload = {{"sub", "u1"}, {"exp", 1'700'000'900}, {"iat", 1'700'000'000}};
  auto token = SignJWT(payload, kKey);
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(Base64URLDecode(part(*token, 0)), R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(Base64URLDecode(part(*token, 1)), R"({"sub":"u1","exp":1700000900,"iat":1700000000})");
  // HMAC is deterministic, so the signer and the independent forge must agree on every byte, key
  // order included.
  EXPECT_EQ(*token, forge(header("HS256"), payload, kKey));

  auto read = VerifyJWT(*token, kKey, kNow);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, payload);
}

TEST(JWT, AcceptsOnlyGenuineUnexpiredHMACTokens) {
  // One second after kNow is the smallest whole-second "exp" that still passes; `expired` equals
  // kNow and already fails.
  const Json live = {{"sub", "u1"}, {"exp", 1'700'000'001}};
  const Json expired = {{"sub", "u1"}, {"exp", 1'700'000'000}};
  const std::string good = forge(header("HS256"), live, kKey);
  // Everything before the last dot, which is exactly the text the signature covers; cases below
  // attach other signatures to it.
  const std::string signingInput = good.substr(0, good.rfind('.'));
  const std::string ok = "ok", invalid = "invalid token", expiredToken = "token expired";
  struct Case {
    std::string name, token;
    std::string want;
  };
  // Most refusals carry a correct HMAC for their own text, so that the named defect is what gets
  // them refused and not a bad signature. The case that is both expired and badly signed pins the
  // order of the checks: it must come out as invalid.
  const Case cases[] = {
      {"HS256", good, ok},
      {"HS384", forge(header("HS384"), live, kKey), ok},
      {"HS512", forge(header("HS512"), live, kKey), ok},
      {"fractional exp is cut to whole seconds",
       forge(header("HS256"), {{"exp", 1'700'000'000.9}}, kKey), expiredToken},
      {"expires at this very second", forge(header("HS256"), expired, kKey), expiredToken},
      {"expired long ago", forge(header("HS256"), {{"exp", 1}}, kKey), expiredToken},
      {"expired and badly signed", forge(header("HS256"), expired, "other key"), invalid},
      {"other key", forge(header("HS256"), live, "other key"), invalid},
      {"alg none, no signature",
       Base64URLEncode(R"({"alg":"none","typ":"JWT"})") + "." + Base64URLEncode(live.dump()) + ".",
       invalid},
      {"alg none, HMAC signature", forge(header("none"), live, kKey), invalid},
      {"alg None", forge(header("None"), live, kKey), invalid},
      {"RS256 signed with the key as an HMAC key", forge(header("RS256"), live, kKey), invalid},
      {"lower-case hs256", forge(header("hs256"), live, kKey), invalid},
      {"header without alg", forge({{"typ", "JWT"}}, live, kKey), invalid},
      {"alg not a text", forge({{"alg", 256}}, live, kKey), invalid},
      {"signature of another algorithm",
       signingInput + "." + Base64URLEncode(testing::hmac("HS512", kKey, signingInput)), invalid},
      {"signature cut short", good.substr(0, good.size() - 2), invalid},
      {"signature padded", good + "=", invalid},
      {"signature empty", signingInput + ".", invalid},
      {"two parts", signingInput, invalid},
      {"four parts", good + ".", invalid},
      {"empty", "", invalid},
      {"header not Base64url", "!" + good.substr(1), invalid},
      {"header not JSON",
       [&] {
         // Signed by hand because forge() takes a JSON value and cannot produce a header that
         // fails to parse. The signature is right, leaving the header as the reason for refusal.
         std::string in = Base64URLEncode("{alg:HS256}") + "." + Base64URLEncode(live.dump());
         return in + "." + Base64URLEncode(testing::hmac("HS256", kKey, in));
       }(),
       invalid},
      {"payload not an object", forge(header("HS256"), Json::array({1, 2}), kKey), invalid},
      {"payload without exp", forge(header("HS256"), {{"sub", "u1"}}, kKey), invalid},
      {"exp as text", forge(header("HS256"), {{"exp", "1700000001"}}, kKey), invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::outcome(VerifyJWT(c.token, kKey, kNow)), c.want);
  }
}

TEST(JWT, ExpiresAtTheInstantOfExp) {
  const std::string token = forge(header("HS256"), {{"exp", 1'700'000'001}}, kKey);
  // Time is floored to whole seconds: 1700000000.999999999 counts as 1700000000, still below
  // "exp". One full second after kNow the two are equal, and that is expired.
  EXPECT_TRUE(VerifyJWT(token, kKey, kNow + std::chrono::nanoseconds(999'999'999)));
  EXPECT_EQ(testing::outcome(VerifyJWT(token, kKey, kNow + std::chrono::seconds(1))),
            "token expired");
}

TEST(JWT, RefusesAnEmptyKey) {
  EXPECT_FALSE(SignJWT({{"exp", 1}}, ""));
  // The forged signature is a correct HMAC under the empty key and "exp" lies far ahead, so this
  // passes only if the empty key itself is refused.
  auto got = VerifyJWT(forge(header("HS256"), {{"exp", 1'800'000'000}}, ""), "", kNow);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrInvalidToken));
}

}  // namespace
}  // namespace nvr::auth
