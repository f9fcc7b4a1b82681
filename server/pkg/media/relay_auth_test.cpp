#include "server/pkg/media/relay_auth.h"

#include <gtest/gtest.h>

namespace nvr::media {
namespace {

// Values from Python's hmac and base64 modules: any node, in any language,
// must derive the same password.
TEST(RelayPassword, MatchesIndependentDerivation) {
  const std::string camera = "3f2b8c1e-0000-4000-8000-000000000001";
  EXPECT_EQ(RelayPassword("s3cret", camera), "7QhF1wUOwZdtxtaNN2MihRyXqzFDZrzZBKndtB4WOAI");
  EXPECT_EQ(RelayPassword("other", camera), "f_g5yVosNND9FGNQ3tC5hd_kMGVn5pf2owLXbwDnUnU");
}

}  // namespace
}  // namespace nvr::media
