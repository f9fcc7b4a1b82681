#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/internal/streaming/ice.h"
#include "server/platform/core/error.h"
#include "server/platform/env/env.h"
#include "server/platform/gossip/advertise.h"

namespace nvr::node {

// The node's settings, read once from NVR_* variables at start. Settings that
// change at run time live in the node_config table instead.
struct Config {
  std::string DBPath;                       // NVR_DB_PATH; empty: <data dir>/nvr.db
  std::string LogDir;                       // NVR_LOG_DIR; empty: <data dir>/logs
  std::string StoragePath;                  // NVR_STORAGE_PATH
  std::string APIAddr;                      // NVR_API_ADDR, ":8090"
  std::string APIAddress;                   // NVR_API_ADDRESS, advertised to peers
  std::string NodeID;                       // NVR_NODE_ID; empty: a fresh UUID at every start
  std::string NodeName;                     // NVR_NODE_NAME, "node-1"
  std::string GossipBind;                   // NVR_GOSSIP_BIND, "0.0.0.0"
  std::vector<std::string> ClusterPeers;    // NVR_CLUSTER_PEERS
  std::vector<std::string> DiscoveryAddrs;  // NVR_DISCOVERY_ADDRS
  std::vector<std::string> STUNServers;     // NVR_STUN_SERVERS
  std::vector<std::string> TURNServers;     // NVR_TURN_SERVERS
  std::string TURNSecret;                   // NVR_TURN_SECRET
  std::string RelayURL;                     // NVR_RELAY_URL; empty: no remote access
  std::string TunnelSecret;                 // NVR_TUNNEL_SECRET
  bool RelayTLSInsecure = false;            // NVR_RELAY_TLS_INSECURE
  std::string RTSPRelayAddr;                // NVR_RTSP_RELAY_ADDR, ":8555"
  std::string RTSPAdvertiseAddr;            // NVR_RTSP_RELAY_ADVERTISE_ADDR
  std::string VisionAnalyzerAddr;           // NVR_VISION_ANALYZER_ADDR
  int32_t ExportRateMBps = 0;               // NVR_EXPORT_RATE_MBPS, 16
  std::string SentryDSN;                    // NVR_SENTRY_DSN; empty: no error reports
  double SentryTracesRate = 0;              // NVR_SENTRY_TRACES_SAMPLE_RATE
};

// Binds every variable; the error ("parse env config: ...") names each
// malformed one. No default reaches outside the machine: the STUN list, the
// relay URL and the error-reporting DSN are empty unless set.
Result<Config> LoadConfig(const env::Getenv& getenv = ::getenv);

// Each variable the node reads, with the text it takes when unset.
std::vector<std::pair<std::string_view, std::string_view>> Variables();

// The address gossip binds: NVR_GOSSIP_BIND, except that a wildcard on a host
// with no address a peer elsewhere could reach (loopback only) binds the
// loopback address, where a node runs alone or beside nodes of the same host.
std::string GossipBindAddr(const std::string& bind,
                           const std::vector<gossip::Interface>& interfaces);

// Fills an empty DBPath and LogDir from the data directory. Fails with
// "resolve data dir: ..." or "resolve log dir: ...".
Status ResolvePaths(Config& cfg, const env::Getenv& getenv = ::getenv);

// The port of a "host:port" address ("[::1]:9000" too); 0 when the address
// cannot be split or the port is not a number.
int parsePort(std::string_view address);

// The admin address logged at start-up: http on the loopback host name with
// the port of the API address, whatever host that address names.
std::string AdminURL(std::string_view apiAddr);

// The ICE servers handed to browsers: the STUN list as set (none built in),
// and the TURN servers only when both the list and the secret are set.
streaming::ICEConfig ICESettings(const Config& cfg);

// A setting that weakens security, as one start-up warning.
struct WeakSetting {
  std::string message;
  std::string key;  // the attribute that names the setting's value; empty: none
  std::string value;
};

// The warnings for `cfg`, given the effective RTSP advertise address (the
// address that vision job sources point at).
std::vector<WeakSetting> WeakSettings(const Config& cfg, std::string_view rtspAdvertiseAddr);

}  // namespace nvr::node
