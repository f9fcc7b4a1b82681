#pragma once

#include <memory>
#include <string>

#include "server/platform/core/error.h"
#include "server/platform/gossip/transport.h"

namespace nvr::net {
class Runtime;
}

namespace nvr::gossip {

// Real time on a strand of the network runtime.
std::unique_ptr<Clock> NewAsioClock(net::Runtime& rt);

// A UDP socket and a TCP acceptor on the same address and port (the TCP side
// with reuse_address); port 0 takes a free UDP port and the same TCP port.
Result<std::unique_ptr<Transport>> BindAsioTransport(net::Runtime& rt, const std::string& addr,
                                                     uint16_t port, const LogFn& log);

}  // namespace nvr::gossip
