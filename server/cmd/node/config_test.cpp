/*
 * Runs the configuration functions on made-up environments, configs and interface lists, so the
 * results do not depend on the machine. The loading tests pass one fake getenv to LoadConfig and
 * then to ResolvePaths, as both read the environment. The rest are tables that call one function
 * per case and name the case on failure.
 */
#include "server/cmd/node/config.h"

#include <gtest/gtest.h>

#include <map>

namespace nvr::node {
namespace {

// The lambda holds its own copy of the map, so the pointers it returns stay valid for as long as
// that function object does. A missing name gives nullptr, as the real getenv does, which differs
// from a variable set to an empty text.
env::Getenv from(const std::map<std::string, std::string>& values) {
  return [values](const char* name) -> const char* {
    auto it = values.find(name);
    return it == values.end() ? nullptr : it->second.c_str();
  };
}

TEST(Config, Defaults) {
  // NVR_NODE_NAME is set but empty and still gets its default, so empty counts as unset. With no
  // XDG_DATA_HOME, the paths below come from HOME.
  auto getenv = from({{"NVR_NODE_NAME", ""}, {"HOME", "/home/u"}});
  auto cfg = LoadConfig(getenv);
  ASSERT_TRUE(cfg) << cfg.error();
  ASSERT_TRUE(ResolvePaths(*cfg, getenv));
  EXPECT_EQ(cfg->APIAddr, ":8090");
  EXPECT_EQ(cfg->RTSPRelayAddr, ":8555");
  EXPECT_EQ(cfg->NodeName, "node-1");
  EXPECT_EQ(cfg->GossipBind, "0.0.0.0");
  EXPECT_EQ(cfg->ExportRateMBps, 16);
  EXPECT_EQ(cfg->DBPath, "/home/u/.local/share/nvr/nvr.db");
  EXPECT_EQ(cfg->LogDir, "/home/u/.local/share/nvr/logs");
  EXPECT_TRUE(cfg->STUNServers.empty());
  EXPECT_TRUE(cfg->RelayURL.empty());
  EXPECT_TRUE(cfg->SentryDSN.empty());
  EXPECT_FALSE(cfg->RelayTLSInsecure);
  EXPECT_EQ(cfg->SentryTracesRate, 0);
  EXPECT_EQ(parsePort(cfg->APIAddr), 8090);
}

TEST(Config, ExplicitPathsNeedNoDataDir) {
  // Neither HOME nor XDG_DATA_HOME is given, so any attempt to look up a data directory would have
  // nothing to go on.
  auto getenv = from({{"NVR_DB_PATH", "/srv/db/x.db"},
                      {"NVR_LOG_DIR", "/var/log/nvr"},
                      {"NVR_CLUSTER_PEERS", "a:7946, b:7946"}});
  auto cfg = LoadConfig(getenv);
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(ResolvePaths(*cfg, getenv));
  EXPECT_EQ(cfg->DBPath, "/srv/db/x.db");
  EXPECT_EQ(cfg->LogDir, "/var/log/nvr");
  // The list is split at commas only; the space before the second peer stays part of it.
  EXPECT_EQ(cfg->ClusterPeers, (std::vector<std::string>{"a:7946", " b:7946"}));
}

TEST(Config, MalformedVariablesAreAllNamed) {
  // Both errors come back in one message. They follow the order of the variable table, where the
  // TLS flag precedes the export rate, and not the alphabetical order of the map.
  auto cfg = LoadConfig(from({{"NVR_EXPORT_RATE_MBPS", "abc"}, {"NVR_RELAY_TLS_INSECURE", "yes"}}));
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(),
            R"(parse env config: NVR_RELAY_TLS_INSECURE: invalid boolean "yes"; )"
            R"(NVR_EXPORT_RATE_MBPS: invalid integer "abc")");
}

// The zero cases cover each way to fail: no colon, a port that is a word, a bare IPv6 address,
// brackets with no port after them, an empty port, text between bracket and colon, a stray
// bracket, and a number too large for an int.
TEST(ParsePort, Table) {
  struct Case {
    std::string_view addr;
    int want;
  };
  for (const Case& c :
       {Case{":8090", 8090}, Case{"0.0.0.0:80", 80}, Case{"[::1]:9000", 9000}, Case{"localhost", 0},
        Case{":http", 0}, Case{"::1", 0}, Case{"[::1]", 0}, Case{"[::1]:", 0}, Case{"host:", 0},
        Case{"[::1]x:80", 0}, Case{"a]:80", 0}, Case{"h:99999999999", 0}}) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(parsePort(c.addr), c.want);
  }
}

// The host of the API address never shows up in the result, not even a name such as nvr.example.
// An address without a port gives port 0, which is what parsePort returns for it.
TEST(AdminURL, LoopbackHostAndThePortOfEveryAddressForm) {
  struct Case {
    std::string_view addr, want;
  };
  for (const Case& c :
       {Case{":8080", "http://localhost:8080"}, Case{"127.0.0.1:18090", "http://localhost:18090"},
        Case{"[::1]:9000", "http://localhost:9000"}, Case{"0.0.0.0:80", "http://localhost:80"},
        Case{"nvr.example:8443", "http://localhost:8443"},
        Case{"localhost", "http://localhost:0"}}) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(AdminURL(c.addr), c.want);
  }
}

// A TURN list without a secret yields no servers, and an empty entry in the list is skipped, so
// two entries become one.
TEST(Config, ICEServersNeedBothTURNSettings) {
  struct Case {
    std::string name;
    Config cfg;
    size_t stun, turn;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, 0, 0},
      {"stun only", {.STUNServers = {"stun:127.0.0.1:3478"}}, 1, 0},
      {"turn without secret", {.TURNServers = {"turn:127.0.0.1:3478"}}, 0, 0},
      {"turn with secret, empty entries skipped",
       {.TURNServers = {"turn:127.0.0.1:3478", ""}, .TURNSecret = "s"},
       0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    streaming::ICEConfig ice = ICESettings(c.cfg);
    EXPECT_EQ(ice.STUNServers.size(), c.stun);
    // Fatal, unlike the check before it: the loop below would pass without checking anything if
    // the list were wrongly empty.
    ASSERT_EQ(ice.TURNServers.size(), c.turn);
    for (const auto& t : ice.TURNServers) EXPECT_EQ(t.Secret, "s");
  }
}

// Each warning needs two settings together, so the cases pair every warning with a config that has
// only one of them and expects silence.
TEST(Config, WeakSettingsAreNamed) {
  struct Case {
    std::string name;
    Config cfg;
    std::string advertise;
    std::vector<std::string> expected;
  };
  const std::string insecure =
      "NVR_RELAY_TLS_INSECURE is set: the relay's certificate is not verified";
  const std::string clear =
      "NVR_RELAY_URL is not encrypted (ws://): the tunnel secret travels in the clear";
  const std::string noHost =
      "RTSP advertise address has no host: the vision analyzer cannot reach the relay";
  const std::vector<Case> cases = {
      {"defaults", {}, ":8555", {}},
      {"insecure TLS to a relay",
       {.RelayURL = "wss://relay.example", .RelayTLSInsecure = true},
       ":8555",
       {insecure}},
      {"insecure flag without a relay", {.RelayTLSInsecure = true}, ":8555", {}},
      {"plain relay with a secret",
       {.RelayURL = "ws://relay.example", .TunnelSecret = "s"},
       ":8555",
       {clear}},
      {"plain relay without a secret", {.RelayURL = "ws://relay.example"}, ":8555", {}},
      {"analytics and a host-less address",
       {.VisionAnalyzerAddr = "127.0.0.1:50051"},
       ":8555",
       {noHost}},
      {"analytics and a full address",
       {.VisionAnalyzerAddr = "127.0.0.1:50051"},
       "192.0.2.10:8555",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& w : WeakSettings(c.cfg, c.advertise)) got.push_back(w.message);
    // Comparing whole lists also catches a warning too many, not just a missing one.
    EXPECT_EQ(got, c.expected);
  }
}

// The gossip bind by the host's interfaces: a wildcard falls back to the
// loopback address only where no peer elsewhere could reach the node.
TEST(Config, GossipBindsLoopbackOnlyOnAHostWithNothingElse) {
  namespace ip = boost::asio::ip;
  const gossip::Interface lo{
      .name = "lo", .ip = ip::make_address("127.0.0.1"), .up = true, .loopback = true};
  const gossip::Interface lo6{
      .name = "lo", .ip = ip::make_address("::1"), .up = true, .loopback = true};
  const gossip::Interface lan{.name = "eth0", .ip = ip::make_address("192.168.1.20"), .up = true};
  // Copies the reachable LAN interface and changes only its state, so that case differs from "a
  // network address" in nothing but `up`.
  gossip::Interface down = lan;
  down.up = false;
  const gossip::Interface v6{.name = "eth0", .ip = ip::make_address("2001:db8::20"), .up = true};
  struct tc {
    std::string name;
    std::string bind;
    std::vector<gossip::Interface> interfaces;
    std::string want;
  };
  std::vector<tc> cases{
      {"loopback only", "0.0.0.0", {lo, lo6}, "127.0.0.1"},
      {"no interface at all", "0.0.0.0", {}, "127.0.0.1"},
      {"unset", "", {lo}, "127.0.0.1"},
      {"a network that is down", "0.0.0.0", {lo, down}, "127.0.0.1"},
      {"IPv6 beside loopback", "0.0.0.0", {lo, v6}, "127.0.0.1"},
      {"IPv6 wildcard, loopback only", "::", {lo6}, "::1"},
      {"a network address", "0.0.0.0", {lo, lan}, "0.0.0.0"},
      {"an explicit bind", "127.0.0.7", {lo}, "127.0.0.7"},
      {"an explicit bind beside a network", "192.168.1.20", {lo, lan}, "192.168.1.20"},
      // Left to the gossip start, which names it.
      {"not an address", "eth0", {lo}, "eth0"},
  };
  for (const tc& c : cases) EXPECT_EQ(GossipBindAddr(c.bind, c.interfaces), c.want) << c.name;
}

}  // namespace
}  // namespace nvr::node
