// Our tokens against PyJWT (Debian's python3-jwt): it reads what we sign, and
// we read what it signs with the algorithms we accept, and nothing else.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "server/internal/auth/jwt.h"
#include "server/internal/auth/jwt_testing.h"
#include "server/platform/core/ids.h"
#include "test/support/process.h"
#include "test/support/source_dir.h"

namespace nvr::auth {
namespace {

using models::Json;

const std::string kScript = testsupport::SourcePath("server/internal/auth/testdata/jwt_peer.py");
constexpr std::string_view kKey = "a node secret of thirty-two bytes";

// The peer's output line; the arguments are Base64url and token characters only.
std::string peer(const std::string& args) {
  // Error output is merged in, so a Python failure shows up in the text a test compares or prints
  // instead of getting lost.
  std::string out =
      testsupport::RunCommand("/usr/bin/python3 " + kScript + " " + args + " 2>&1").output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Key and payload travel as Base64url because the command line is not quoted: the spaces in kKey
// would otherwise split it into several arguments.
std::string peerEncode(std::string_view alg, const Json& payload, std::string_view key = kKey) {
  return peer("encode " + Base64URLEncode(key) + " " + std::string(alg) + " " +
              Base64URLEncode(payload.dump()));
}

std::string peerDecode(const std::string& token, std::string_view key = kKey) {
  return peer("decode " + Base64URLEncode(key) + " " + token);
}

// The real time and not a fixed date: the peer is a separate process that is never handed kNow, so
// any expiry check there can only go by the system clock.
const Time kNow = std::chrono::system_clock::now();
int64_t unix(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// scripts/setup does not install python3-jwt yet.
struct JWTPeer : ::testing::Test {
  void SetUp() override {
    // A failed import gives a non-zero status; skipping in SetUp keeps the test bodies from
    // running without the library.
    if (std::system("/usr/bin/python3 -c 'import jwt' >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "python3-jwt (PyJWT) is not installed";
    }
  }
};

TEST_F(JWTPeer, PyJWTReadsOurTokens) {
  // The login holds a two-byte UTF-8 character, so the round trip also covers text outside ASCII.
  Json payload = {{"login", "ad\xc3\xafmin"}, {"permissions", {"live_view"}},
                  {"type", "client_access"},  {"sub", "2b1d1e0e-5c43-4f0e-9a57-0b1d7f2c9e11"},
                  {"exp", unix(kNow) + 900},  {"iat", unix(kNow)}};
  auto token = SignJWT(payload, kKey);
  ASSERT_TRUE(token) << token.error();
  // Parsing without exceptions lets an error line from the peer reach the assertion below, which
  // then prints it.
  auto read = Json::parse(peerDecode(*token), nullptr, false);
  ASSERT_TRUE(read.is_object()) << peerDecode(*token);
  EXPECT_EQ(read["header"], Json({{"alg", "HS256"}, {"typ", "JWT"}}));
  EXPECT_EQ(read["payload"], payload);

  // The same token under a different key must fail, which shows that the peer really checks the
  // signature in the reading above.
  EXPECT_EQ(peerDecode(*token, "another key"), "error: InvalidSignatureError");
}

TEST_F(JWTPeer, WeReadWhatPyJWTSignsWithTheHMACFamilyOnly) {
  // VerifyJWT receives the same kNow, so the 60 seconds cannot run out however long the peer
  // takes.
  const Json live = {{"sub", "u1"}, {"exp", unix(kNow) + 60}};
  const std::string ok = "ok", invalid = "invalid token", expired = "token expired";
  struct Case {
    std::string alg;
    Json payload;
    std::string_view key;
    std::string want;
  };
  for (const Case& c : {
           Case{"HS256", live, kKey, ok},
           Case{"HS384", live, kKey, ok},
           Case{"HS512", live, kKey, ok},
           Case{"none", live, kKey, invalid},
           Case{"HS256", live, "another key", invalid},
           Case{"HS256", {{"sub", "u1"}, {"exp", unix(kNow) - 1}}, kKey, expired},
           Case{"HS256", {{"sub", "u1"}}, kKey, invalid},
       }) {
    SCOPED_TRACE(c.alg + " " + c.payload.dump());
    std::string token = peerEncode(c.alg, c.payload, c.key);
    // An error text from the peer would also be refused as "invalid token" and let a negative case
    // pass for the wrong reason. An unsigned token still has two dots, the last one ending it.
    ASSERT_EQ(std::count(token.begin(), token.end(), '.'), 2) << token;
    auto got = VerifyJWT(token, kKey, kNow);
    EXPECT_EQ(testing::outcome(got), c.want);
    if (got) {
      EXPECT_EQ(*got, c.payload);
    }
  }
}

}  // namespace
}  // namespace nvr::auth
