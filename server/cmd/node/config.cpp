/*
 * Turns NVR_* variables into a Config and derives from it what start-up needs. One table ties each
 * variable to its field and default, and serves both loading and the help listing. LoadConfig
 * comes first; ResolvePaths then fills the paths left empty, and the other functions only read
 * their arguments and return a value.
 */
#include "server/cmd/node/config.h"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>

#include "server/pkg/appdir/appdir.h"

namespace nvr::node {

namespace {

// Every variable the node reads, bound to its field of `c`.
std::vector<env::Var> variables(Config& c) {
  // The entries point into `c`, which has to outlive them. Their order is also the order of the
  // help listing and of the malformed variables in an error.
  return {
      {"NVR_DB_PATH", &c.DBPath, ""},
      {"NVR_LOG_DIR", &c.LogDir, ""},
      {"NVR_STORAGE_PATH", &c.StoragePath, ""},
      {"NVR_API_ADDR", &c.APIAddr, ":8090"},
      {"NVR_API_ADDRESS", &c.APIAddress, ""},
      {"NVR_NODE_ID", &c.NodeID, ""},
      {"NVR_NODE_NAME", &c.NodeName, "node-1"},
      {"NVR_GOSSIP_BIND", &c.GossipBind, "0.0.0.0"},
      {"NVR_CLUSTER_PEERS", &c.ClusterPeers, ""},
      {"NVR_DISCOVERY_ADDRS", &c.DiscoveryAddrs, ""},
      {"NVR_STUN_SERVERS", &c.STUNServers, ""},
      {"NVR_TURN_SERVERS", &c.TURNServers, ""},
      {"NVR_TURN_SECRET", &c.TURNSecret, ""},
      {"NVR_RELAY_URL", &c.RelayURL, ""},
      {"NVR_TUNNEL_SECRET", &c.TunnelSecret, ""},
      {"NVR_RELAY_TLS_INSECURE", &c.RelayTLSInsecure, "false"},
      {"NVR_RTSP_RELAY_ADDR", &c.RTSPRelayAddr, ":8555"},
      {"NVR_RTSP_RELAY_ADVERTISE_ADDR", &c.RTSPAdvertiseAddr, ""},
      {"NVR_VISION_ANALYZER_ADDR", &c.VisionAnalyzerAddr, ""},
      {"NVR_EXPORT_RATE_MBPS", &c.ExportRateMBps, "16"},
      {"NVR_SENTRY_DSN", &c.SentryDSN, ""},
      {"NVR_SENTRY_TRACES_SAMPLE_RATE", &c.SentryTracesRate, "0"},
  };
}

}  // namespace

Result<Config> LoadConfig(const env::Getenv& getenv) {
  Config c;
  if (auto st = env::Bind(variables(c), getenv); !st)
    return Fail(Wrap("parse env config", st.error()));
  return c;
}

std::vector<std::pair<std::string_view, std::string_view>> Variables() {
  // Exists only to give the table fields to point at; just names and default texts leave this
  // function.
  Config c;
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (const env::Var& v : variables(c)) out.emplace_back(v.name, v.default_text);
  return out;
}

std::string GossipBindAddr(const std::string& bind,
                           const std::vector<gossip::Interface>& interfaces) {
  boost::system::error_code ec;
  const auto wanted = boost::asio::ip::make_address(bind.empty() ? "0.0.0.0" : bind, ec);
  // Text that is no address is returned untouched, as are explicit addresses and a wildcard for
  // which an advertise address can be found.
  if (ec || !wanted.is_unspecified() || gossip::ChooseAdvertiseAddr("", bind, interfaces))
    return bind;
  return wanted.is_v6() ? "::1" : "127.0.0.1";
}

Status ResolvePaths(Config& cfg, const env::Getenv& getenv) {
  // The environment is consulted only for a path that is empty, so with both set no data directory
  // is needed. If the log directory fails, DBPath has already been filled.
  if (cfg.DBPath.empty()) {
    auto dir = appdir::DataDir(getenv);
    if (!dir) return Fail(Wrap("resolve data dir", dir.error()));
    cfg.DBPath = (std::filesystem::path(*dir) / "nvr.db").string();
  }
  if (cfg.LogDir.empty()) {
    auto dir = appdir::LogDir(getenv);
    if (!dir) return Fail(Wrap("resolve log dir", dir.error()));
    cfg.LogDir = *dir;
  }
  return Ok();
}

int parsePort(std::string_view address) {
  // The usual host:port split: a bracketed host may hold colons, a bare one not.
  std::string_view host, port;
  // The last colon separates the port. In "[::1]:9000" it is at 5, right after the bracket at 4;
  // in "[::1]" it lies inside the brackets, and in "::1" the host left over is ":", so both give
  // 0.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return 0;
  if (address.starts_with('[')) {
    size_t end = address.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return 0;
    host = address.substr(1, end - 1);
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return 0;
  }
  if (host.find_first_of("[]") != std::string_view::npos) return 0;
  port = address.substr(colon + 1);
  // std::from_chars takes no leading plus sign, so one is removed here.
  if (port.starts_with('+')) port.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text has to be a number that fits an int: "80x", an empty port and 99999999999 all
  // give 0.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return 0;
  return value;
}

streaming::ICEConfig ICESettings(const Config& cfg) {
  streaming::ICEConfig ice{.STUNServers = cfg.STUNServers};
  // The STUN list is already in place, so a missing secret drops only the TURN servers.
  if (cfg.TURNSecret.empty()) return ice;
  for (const std::string& url : cfg.TURNServers) {
    if (!url.empty()) ice.TURNServers.push_back({url, cfg.TURNSecret});
  }
  return ice;
}

std::vector<WeakSetting> WeakSettings(const Config& cfg, std::string_view rtspAdvertiseAddr) {
  std::vector<WeakSetting> out;
  // Without a relay URL the flag affects no connection, so it is not worth a warning.
  if (cfg.RelayTLSInsecure && !cfg.RelayURL.empty()) {
    out.push_back(
        {"NVR_RELAY_TLS_INSECURE is set: the relay's certificate is not verified", "", ""});
  }
  if (cfg.RelayURL.starts_with("ws://") && !cfg.TunnelSecret.empty()) {
    out.push_back(
        {"NVR_RELAY_URL is not encrypted (ws://): the tunnel secret travels in the clear", "", ""});
  }
  // An address such as ":8555" names a port but no host to dial; this matters only when an
  // analyzer is configured.
  if (!cfg.VisionAnalyzerAddr.empty() && rtspAdvertiseAddr.starts_with(':')) {
    out.push_back({"RTSP advertise address has no host: the vision analyzer cannot reach the relay",
                   "addr", std::string(rtspAdvertiseAddr)});
  }
  return out;
}

std::string AdminURL(std::string_view apiAddr) {
  return fmt::format("http://localhost:{}", parsePort(apiAddr));
}

}  // namespace nvr::node
