#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

#include "server/platform/core/error.h"

namespace nvr::gossip {

struct Interface {
  std::string name;
  boost::asio::ip::address ip;
  bool up = false;
  bool loopback = false;
};

// The host's interface addresses (getifaddrs).
std::vector<Interface> ListInterfaces();

// The address peers are told to reach us at: `advertise` when set, else a
// concrete `bind`, else (a wildcard bind) the first up non-loopback IPv4
// address in a private range, else the first up non-loopback IPv4 address.
// Never an unspecified address, which would point peers at themselves.
Result<boost::asio::ip::address> ChooseAdvertiseAddr(const std::string& advertise,
                                                     const std::string& bind,
                                                     const std::vector<Interface>& interfaces);

}  // namespace nvr::gossip
