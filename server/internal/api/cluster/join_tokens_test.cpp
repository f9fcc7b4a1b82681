#include "server/internal/api/cluster/join_tokens.h"

#include <gtest/gtest.h>

#include <functional>

namespace nvr::api {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using verdict = joinTokens::verdict;

TEST(JoinTokens, AreRandomTextsValidForFifteenMinutes) {
  FakeClock clock;
  joinTokens tokens(clock);
  joinTokens::issued a = tokens.create();
  EXPECT_EQ(a.token.size(), 32u);
  EXPECT_EQ(a.token.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  EXPECT_EQ(a.expiresAt, clock.Now() + minutes(15));
  EXPECT_NE(tokens.create().token, a.token);
}

// What a token presented to the node comes to, by where it came from and how
// old it is: an expired one is told apart from one the node never issued.
TEST(JoinTokens, TellAnExpiredTokenFromAnUnknownOne) {
  // Returns the token presented, after whatever happened to it.
  using presented = std::function<std::string(joinTokens&, FakeClock&)>;
  // Issued `age` ago, and another one made since when `another`.
  auto issued = [](std::chrono::minutes age, bool another = false) -> presented {
    return [=](joinTokens& t, FakeClock& c) {
      std::string tok = t.create().token;
      c.Advance(age);
      if (another) (void)t.create();
      return tok;
    };
  };
  struct tc {
    std::string name;
    presented token;
    verdict want;
  };
  std::vector<tc> cases{
      {"fresh", issued(minutes(0)), verdict::valid},
      {"a minute before it expires", issued(minutes(14)), verdict::valid},
      {"used",
       [](joinTokens& t, FakeClock&) {
         std::string tok = t.create().token;
         (void)t.consume(tok);
         return tok;
       },
       verdict::unknown},
      {"empty", [](joinTokens&, FakeClock&) { return std::string(); }, verdict::unknown},
      {"mistyped",
       [](joinTokens& t, FakeClock&) {
         std::string tok = t.create().token;
         tok[0] = tok[0] == 'a' ? 'b' : 'a';
         return tok;
       },
       verdict::unknown},
      {"fifteen minutes old", issued(minutes(15)), verdict::expired},
      {"expired, then another one made", issued(hours(2), true), verdict::expired},
      {"expired a day before another one was made", issued(minutes(15) + hours(24), true),
       verdict::unknown},
  };
  for (const tc& k : cases) {
    FakeClock clock;
    joinTokens tokens(clock);
    std::string tok = k.token(tokens, clock);
    EXPECT_EQ(tokens.consume(tok), k.want) << k.name;
  }
}

}  // namespace
}  // namespace nvr::api
