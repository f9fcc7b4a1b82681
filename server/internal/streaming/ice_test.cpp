/*
 * Tests the credentials, the list for browsers and its conversion for the peer connection, each
 * step fed by the one before. Expected signatures are recomputed from the returned user name,
 * because its random part rules out fixed values.
 */
#include "server/internal/streaming/ice.h"

#include <gtest/gtest.h>

#include <cctype>

#include "server/platform/core/crypto.h"
#include "server/platform/core/ids.h"

namespace nvr::streaming {
namespace {

TEST(ICETest, EphemeralTURNCredentials) {
  // A fixed clock makes the expiry exact: 1,700,000,000 plus 86,400 seconds is 1,700,086,400.
  FakeClock clock(Time(std::chrono::seconds(1'700'000'000)));
  auto [user, credential] = ephemeralTURNCreds("s3cret", std::chrono::hours(24), clock);
  // Ten digits, a colon and eight random characters. Checked first, as the substr calls below need
  // that length.
  ASSERT_EQ(user.size(), 19u) << user;
  EXPECT_EQ(user.substr(0, 11), "1700086400:");
  for (char c : user.substr(11)) EXPECT_TRUE(std::isalnum(c) || c == '-' || c == '_') << user;
  // An HMAC-SHA1 is 20 bytes, which Base64 turns into 28 characters with one "=" at the end.
  ASSERT_EQ(credential.size(), 28u);
  EXPECT_EQ(credential.back(), '=');
  // What a TURN server with the same secret computes.
  EXPECT_EQ(credential, Base64Encode(HmacSha1("s3cret", user)));
  // The clock has not moved, so only the random part can differ.
  EXPECT_NE(ephemeralTURNCreds("s3cret", std::chrono::hours(24), clock).first, user);
}

TEST(ICETest, ServerListForClients) {
  EXPECT_EQ(models::Json(buildICEServers({})).dump(), "[]");

  ICEConfig cfg{.STUNServers = {"stun:stun.lan:3478", "stun:second.lan"},
                .TURNServers = {{"turn:turn.lan:3478", "k1"},
                                {"turn:turn.lan:443?transport=tcp", "k2"},
                                {"turns:turn.lan:5349", "k3"}}};
  auto list = buildICEServers(cfg);
  ASSERT_EQ(list.size(), 5u);
  models::Json j = list;
  // Comparing the whole text also shows that the empty user name and credential are left out.
  EXPECT_EQ(j[0].dump(), R"({"urls":["stun:stun.lan:3478"]})");
  EXPECT_EQ(j[1].dump(), R"({"urls":["stun:second.lan"]})");
  EXPECT_EQ(j[2]["urls"][0], "turn:turn.lan:3478?transport=udp");
  EXPECT_EQ(j[3]["urls"][0], "turn:turn.lan:443?transport=tcp");
  EXPECT_EQ(j[4]["urls"][0], "turns:turn.lan:5349?transport=udp");
  for (int i = 2; i < 5; ++i) {
    // The TURN entries follow two STUN entries, hence the offset of 2. Different secrets show that
    // each entry is signed with its own.
    EXPECT_EQ(list[i].Credential,
              Base64Encode(HmacSha1(cfg.TURNServers[i - 2].Secret, list[i].Username)));
  }
  auto again = buildICEServers(cfg);
  EXPECT_NE(again[2].Username, list[2].Username);
  EXPECT_NE(again[2].Credential, list[2].Credential);
}

TEST(ICETest, ServersForThePeerConnection) {
  // The first TURN URL has no port and must get 3478; the second has an IPv6 host and a port that
  // is not the default.
  ICEConfig cfg{.STUNServers = {"stun:stun.lan:3478", "stun:second.lan"},
                .TURNServers = {{"turn:turn.lan?transport=tcp", "k"}, {"turns:[::1]:5350", "k"}}};
  PeerICE ice = peerICEServers(buildICEServers(cfg));
  EXPECT_EQ(ice.stun_url, "stun://stun.lan:3478");
  EXPECT_EQ(ice.ignored, std::vector<std::string>{"stun:second.lan"});
  ASSERT_EQ(ice.turn.size(), 2u);
  EXPECT_EQ(ice.turn[0].host, "turn.lan");
  EXPECT_EQ(ice.turn[0].port, 3478);
  EXPECT_EQ(ice.turn[0].transport, "tcp");
  EXPECT_FALSE(ice.turn[0].tls);
  EXPECT_FALSE(ice.turn[0].user.empty());
  EXPECT_EQ(ice.turn[1].host, "::1");
  EXPECT_EQ(ice.turn[1].port, 5350);
  // The URL named no transport; building the list added udp.
  EXPECT_EQ(ice.turn[1].transport, "udp");
  EXPECT_TRUE(ice.turn[1].tls);
  // The user name comes first in this URL, and it begins with the expiry in Unix seconds, hence
  // the 1.
  EXPECT_EQ(webrtc::TurnURL(ice.turn[1]).substr(0, 9), "turns://1");

  EXPECT_EQ(peerICEServers({{.URLs = {"stun:"}}, {.URLs = {"http://x"}}}).ignored.size(), 2u);
}

}  // namespace
}  // namespace nvr::streaming
