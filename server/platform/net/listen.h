#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "server/platform/core/error.h"
#include "server/platform/net/runtime.h"

namespace nvr::net {

// Opens, binds and listens `acceptor` on a Go-style address: "host:port",
// "[v6]:port", ":port" (every address, dual-stack where the system allows) or
// "" (any port). Failures read "listen tcp <addr>: bind: address already in use".
Status Listen(Runtime& rt, boost::asio::ip::tcp::acceptor& acceptor, std::string_view addr);

}  // namespace nvr::net
