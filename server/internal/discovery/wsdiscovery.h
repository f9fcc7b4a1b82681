#pragma once

// WS-Discovery: one Probe per interface, unicast ProbeMatches read for a
// fixed window.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/discovery/netenv.h"
#include "server/pkg/logger/logger.h"
#include "server/platform/core/context.h"
#include "server/platform/core/error.h"

namespace nvr::discovery {

inline constexpr std::chrono::seconds kProbeWindow{3};

// The 644-byte Probe for NetworkVideoTransmitter with "uuid:<messageID>".
std::string probeMessage(std::string_view messageID);

// The http(s) XAddrs of a ProbeMatches datagram, first occurrence kept;
// nothing for a datagram that is no such message.
std::vector<std::string> parseXAddrs(std::string_view datagram);

// One probe from `localIP` (port chosen by the system) to the target; the
// addresses found within the window or until ctx ends.
Result<std::vector<std::string>> wsDiscoverOn(const Context& ctx, std::string_view localIP,
                                              NetEnv& env, const log::Logger& log);

// A probe on every interface at once (from 0.0.0.0 without one), merged.
Result<std::vector<std::string>> wsDiscover(const Context& ctx, NetEnv& env,
                                            const log::Logger& log);

}  // namespace nvr::discovery
