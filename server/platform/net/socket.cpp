/*
 * Formats an endpoint as text, bracketing IPv6 so the port's colon stands apart.
 */
#include "server/platform/net/socket.h"

#include <fmt/format.h>

namespace nvr::net {

std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

}  // namespace nvr::net
