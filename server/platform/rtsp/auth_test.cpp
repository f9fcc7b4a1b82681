/*
 * Tests authentication against published and independently computed answers, then plays the
 * client's headers against the server-side checks. The round trips go from Accept through Header
 * and ParseHeader to VerifyDigest, so quoting, counting and hashing have to agree at both ends.
 * Header parsing is also run on randomly damaged input, and nonces on fixed times, so no result
 * depends on the clock.
 */
#include "server/platform/rtsp/auth.h"

#include <gtest/gtest.h>

#include <random>

namespace nvr::rtsp::auth {
namespace {

TEST(DigestTest, KnownAnswers) {
  struct Case {
    std::string_view name;
    DigestInput in;
    std::string_view response;
  };
  // The values follow the field order of DigestInput, ending in qop, nc and cnonce. The two
  // standards' examples spell the password differently, "Of" and "of", and each answer holds only
  // for its own spelling.
  const Case cases[] = {
      {"RFC 2617 section 3.5, qop=auth",
       {"Mufasa", "Circle Of Life", "testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
        "GET", "/dir/index.html", "auth", 1, "0a4f113b"},
       "6629fae49393a05397450978507c4ef1"},
      {"RFC 7616 section 3.9.1, MD5",
       {"Mufasa", "Circle of Life", "http-auth@example.org",
        "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "GET", "/dir/index.html", "auth", 1,
        "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"},
       "8ca523f5e9506fed4657c9700eebdbec"},
      // Computed independently (Python hashlib): MD5(HA1:nonce:HA2).
      {"without qop",
       {"Mufasa", "Circle Of Life", "testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
        "DESCRIBE", "rtsp://127.0.0.1:8554/cam", "", 0, ""},
       "5d60cebaba931260cf53ae7528d94892"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DigestResponse(c.in), c.response);
  }
}

TEST(ParseHeaderTest, Challenges) {
  // Covers escaped quotes and a comma inside quotes, which must not split the value. Scheme and
  // keys are lower-cased, but values keep their case, so stale stays "TRUE".
  auto d = ParseHeader(R"(Digest realm="cam \"1\"", nonce="abc", qop="auth,auth-int", stale=TRUE)");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->scheme, "digest");
  EXPECT_EQ(d->Get("realm"), "cam \"1\"");
  EXPECT_EQ(d->Get("qop"), "auth,auth-int");
  EXPECT_EQ(d->Get("stale"), "TRUE");
  auto b = ParseHeader("Basic realm=\"x\"");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->scheme, "basic");
  // The text after "Basic" is a parameter here, so it must not be stored as a token.
  EXPECT_EQ(b->Get("realm"), "x");
  auto token = ParseHeader("Basic YWRtaW46c2VjcmV0");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->Get("token"), "YWRtaW46c2VjcmV0");
  EXPECT_FALSE(ParseHeader("Digest realm=\"unterminated"));
  EXPECT_FALSE(ParseHeader(""));
}

// The client's Authorization headers verify with the server-side checks.
TEST(ClientAuthTest, SignsWhatTheServerChecks) {
  ClientAuth digest("admin", "pa:ss");
  // Basic stands first in the list, so choosing Digest shows preference and not position.
  ASSERT_TRUE(
      digest.Accept({"Basic realm=\"nvr\"", "Digest realm=\"nvr\", nonce=\"n1\", qop=\"auth\""}));
  std::string h1 = digest.Header("DESCRIBE", "rtsp://h/cam");
  // A second request on the same nonce must raise the count to 2.
  std::string h2 = digest.Header("SETUP", "rtsp://h/cam/trackID=0");
  EXPECT_NE(h1.find("nc=00000001"), std::string::npos) << h1;
  EXPECT_NE(h2.find("nc=00000002"), std::string::npos) << h2;
  auto p = ParseHeader(h2);
  ASSERT_TRUE(p);
  EXPECT_TRUE(VerifyDigest(*p, "SETUP", "pa:ss"));
  EXPECT_FALSE(VerifyDigest(*p, "SETUP", "wrong"));
  // The method is part of the hash, so a header signed for SETUP does not pass for PLAY.
  EXPECT_FALSE(VerifyDigest(*p, "PLAY", "pa:ss"));

  ClientAuth noQop("admin", "secret");
  ASSERT_TRUE(noQop.Accept({"Digest realm=\"r\", nonce=\"n\""}));
  std::string h = noQop.Header("DESCRIBE", "rtsp://h/x");
  // Without qop in the challenge, the answer uses the older formula and sends no qop, nc or
  // cnonce.
  EXPECT_EQ(h.find("qop"), std::string::npos) << h;
  EXPECT_TRUE(VerifyDigest(*ParseHeader(h), "DESCRIBE", "secret"));

  ClientAuth basic("admin", "secret");
  ASSERT_TRUE(basic.Accept({"Basic realm=\"x\""}));
  EXPECT_EQ(basic.Header("DESCRIBE", "rtsp://h/x"), "Basic YWRtaW46c2VjcmV0");
  EXPECT_TRUE(VerifyBasic(*ParseHeader("Basic YWRtaW46c2VjcmV0"), "secret"));
  EXPECT_FALSE(VerifyBasic(*ParseHeader("Basic YWRtaW46c2VjcmV0"), "secreT"));

  ClientAuth none("a", "b");
  // Neither is usable: "Bearer x" has no '=' and does not parse, while the Digest challenge parses
  // but names an algorithm other than MD5.
  EXPECT_FALSE(none.Accept({"Bearer x", "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256"}));
}

TEST(ParseHeaderTest, RandomInput) {
  // The fixed seed repeats the same inputs on every run, so a failure can be reproduced.
  std::mt19937 rng(5);
  const std::string seed = R"(Digest realm="a\"b", nonce="n", qop="auth", opaque=xyz, stale=false)";
  for (int i = 0; i < 20000; ++i) {
    std::string s = seed;
    for (int e = 0; e < 4; ++e) {
      size_t at = rng() % s.size();
      // Each edit overwrites a character with one of six, mostly those with meaning to the parser,
      // or deletes it.
      if (rng() % 2)
        s[at] = "\"=, \\a"[rng() % 6];
      else
        s.erase(at, 1);
      // Keeps the string non-empty, as the next edit takes a remainder by its size.
      if (s.empty()) s = "x";
    }
    // Nothing is expected of the result; the point is that no input crashes or throws.
    if (auto p = ParseHeader(s); p) (void)VerifyDigest(*p, "DESCRIBE", "pw");
  }
}

TEST(NonceTest, StatelessNoncesAgeAndBindToTheKey) {
  constexpr int64_t kNow = 1'800'000'000;
  // The nonce is 10 seconds old at kNow, so with the limit of 300 it is still valid at kNow + 290
  // and stale one second later.
  std::string nonce = MakeNonce("key", kNow - 10);
  struct Case {
    std::string name, key, nonce;
    int64_t now;
    NonceState want;
  };
  std::string forged = nonce;
  // Picks a digit that differs from the present one, so the nonce is altered whatever it ends in.
  forged.back() = forged.back() == '0' ? '1' : '0';
  // The "not hex" case keeps a genuine 16-digit tail, so the stamp fails to parse before the MAC
  // is compared.
  std::vector<Case> cases = {
      {"fresh", "key", nonce, kNow, NonceState::Valid},
      {"at the age limit", "key", nonce, kNow - 10 + 300, NonceState::Valid},
      {"past the age limit", "key", nonce, kNow - 10 + 301, NonceState::Stale},
      {"another server's key", "other", nonce, kNow, NonceState::Invalid},
      {"altered", "key", forged, kNow, NonceState::Invalid},
      {"from the future", "key", nonce, kNow - 20, NonceState::Invalid},
      {"not hex", "key", "zz" + nonce.substr(nonce.size() - 16), kNow, NonceState::Invalid},
      {"too short", "key", "abc", kNow, NonceState::Invalid},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckNonce(c.key, c.nonce, c.now, 300), c.want) << c.name;
  }
}

// The server's challenge answered by our client verifies; Digest comes first.
TEST(NonceTest, ClientAnswersServerChallenge) {
  // The nonce dates from second 1. VerifyDigest does not look at its age, so the answer still
  // verifies.
  std::vector<std::string> challenges = Challenges("nvr", MakeNonce("k", 1), false);
  ASSERT_EQ(challenges.size(), 2u);
  ClientAuth client("nvr", "pw");
  // The challenges are passed in reverse, so Digest has to win over a Basic that comes first.
  ASSERT_TRUE(client.Accept({challenges[1], challenges[0]}));
  auto creds = ParseHeader(client.Header("DESCRIBE", "rtsp://h/cameras/x"));
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->scheme, "digest");
  EXPECT_TRUE(VerifyDigest(*creds, "DESCRIBE", "pw"));
  EXPECT_FALSE(VerifyDigest(*creds, "DESCRIBE", "other"));
  EXPECT_NE(Challenges("nvr", "n", true)[0].find(", stale=true"), std::string::npos);
}

}  // namespace
}  // namespace nvr::rtsp::auth
