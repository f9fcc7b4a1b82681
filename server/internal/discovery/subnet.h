#pragma once

// Subnet probes: every host of the given CIDRs on the given TCP ports.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/discovery/netenv.h"
#include "server/pkg/logger/logger.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"

namespace nvr::discovery {

inline constexpr int kMaxHostBits = 16;
inline constexpr int kSubnetWorkers = 64;
inline const std::vector<int> kDefaultPorts = {80, 8080, 8899};

struct CIDR {
  std::vector<uint8_t> addr;  // 4 or 16 bytes, as written
  int prefix = 0;
  int bits() const { return static_cast<int>(addr.size() * 8); }
};
// "a.b.c.d/n" or "v6/n"; fails with "invalid CIDR address: <text>".
Result<CIDR> ParseCIDR(std::string_view text);

// The host addresses of the CIDR, network and broadcast left out when there
// are more than two. More than 16 host bits fail.
Result<std::vector<std::string>> enumerateHosts(std::string_view cidr);

// "host:port", an IPv6 host in brackets.
std::string joinHostPort(std::string_view host, int port);

// The device addresses "http://host:port/onvif/device_service" of the hosts
// that accepted TCP, in the order the connections succeeded.
std::vector<std::string> subnetScan(const Context& ctx, NetEnv& env, const log::Logger& log,
                                    const std::vector<std::string>& cidrs, std::vector<int> ports);

}  // namespace nvr::discovery
