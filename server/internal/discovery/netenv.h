#pragma once

// What discovery needs of the network, so that tests point it at loopback
// peers: the multicast-capable interfaces, the WS-Discovery target and TCP
// dials.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/platform/core/context.h"
#include "server/platform/core/error.h"

namespace nvr::discovery {

struct Endpoint {
  std::string host;
  uint16_t port = 0;
};

class NetEnv {
 public:
  virtual ~NetEnv() = default;
  // The first IPv4 address of every interface that is up, multicast-capable
  // and not a loopback. Fails with "list interfaces: ...".
  virtual Result<std::vector<std::string>> Interfaces() = 0;
  // 239.255.255.250:3702 on a real network.
  virtual Endpoint WsDiscoveryTarget() = 0;
  // A TCP connection to "host:port" ("[v6]:port"), closed at once.
  virtual bool Dial(const Context& ctx, std::string_view hostPort,
                    std::chrono::milliseconds timeout) = 0;
};

// The host's own network.
NetEnv& SystemNetEnv();

}  // namespace nvr::discovery
