#pragma once

// Where relayed streams go on this host, and which relayed paths are served.

#include <cstdint>
#include <string>
#include <string_view>

namespace nvr::tunnel {

struct localAddr {
  std::string host;  // an IPv6 address without brackets
  uint16_t port = 0;
  // "host:port", "[v6]:port"
  std::string String() const;
};

// Where to dial a local listener: the host of `listenAddr` when it names one
// address, else 127.0.0.1; its port, or `defaultPort` when it has none or
// does not split.
localAddr localTarget(std::string_view listenAddr, uint16_t defaultPort);

// The API's address for relayed WebSocket streams (port 8090 by default).
inline localAddr localWSPort(std::string_view apiAddr) { return localTarget(apiAddr, 8090); }
// The RTSP relay's address for TCP streams (port 8555 by default).
inline localAddr localRTSPPort(std::string_view rtspAddr) { return localTarget(rtspAddr, 8555); }

// Remote clients reach "/health" and the client API only, judged on the
// path as the router sees it (decoded and cleaned): never the node-to-node
// routes.
bool relayedPath(std::string_view cleanPath);

}  // namespace nvr::tunnel
