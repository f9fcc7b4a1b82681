#include "server/internal/api/cluster/join_tokens.h"

#include <gtest/gtest.h>

namespace nvr::api {
namespace {

TEST(JoinTokens, AreSingleUseAndExpireAfterFifteenMinutes) {
  FakeClock clock;
  joinTokens tokens(clock);
  joinTokens::issued a = tokens.create();
  EXPECT_EQ(a.token.size(), 32u);
  EXPECT_EQ(a.token.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  EXPECT_EQ(a.expiresAt, clock.Now() + std::chrono::minutes(15));
  EXPECT_NE(tokens.create().token, a.token);

  EXPECT_FALSE(tokens.consume(""));
  EXPECT_FALSE(tokens.consume(std::string(32, 'a')));
  EXPECT_TRUE(tokens.consume(a.token));
  EXPECT_FALSE(tokens.consume(a.token));  // used

  joinTokens::issued b = tokens.create();
  clock.Advance(std::chrono::minutes(15));
  EXPECT_FALSE(tokens.consume(b.token));  // expired
}

}  // namespace
}  // namespace nvr::api
