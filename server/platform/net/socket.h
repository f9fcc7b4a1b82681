#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace nvr::net {

// A TCP socket handed from one owner to another (a hijacked HTTP connection).
// Its executor is the strand of the connection it came from.
struct TcpSocket {
  boost::asio::ip::tcp::socket socket;
};

// "127.0.0.1:5555", "[::1]:5555"; IPv4-mapped IPv6 addresses are unmapped.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace nvr::net
