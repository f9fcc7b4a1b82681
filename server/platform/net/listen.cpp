/*
 * Turns an address string into a listening acceptor. The string is split into host and port, the
 * host becomes a single endpoint (wildcard, loopback, literal or first lookup result), and the
 * acceptor then goes through open, options, bind and listen in that order. Only an empty host
 * starts on IPv6 and falls back to IPv4.
 */
#include "server/platform/net/listen.h"

#include <fmt/format.h>

#include <boost/asio/ip/v6_only.hpp>
#include <charconv>
#include <string>

#include "server/platform/net/errors.h"

namespace nvr::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct ListenAddr {
  std::string host;
  uint16_t port = 0;
};

// Splits at the last colon, so "[::1]:80" gives host "::1" and port 80; an empty port stays 0.
Result<ListenAddr> splitAddr(std::string_view addr) {
  ListenAddr out;
  if (addr.empty()) return out;
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail("missing port in address");
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (!port.empty()) {
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
    // Parsing stops at the first non-digit, so the end check rejects "80x"; 70000 overflows
    // uint16_t and fails through ec.
    if (ec != std::errc() || p != port.data() + port.size()) return Fail("invalid port");
  }
  out.host = std::string(host);
  return out;
}

}  // namespace

Status Listen(Runtime& rt, tcp::acceptor& acceptor, std::string_view addr) {
  auto fail = [&](std::string_view step, const boost::system::error_code& ec) {
    return Fail(Errorf("listen tcp {}: {}: {}", addr, step, net::ErrorText(ec)));
  };
  auto split = splitAddr(addr);
  if (!split) return Fail(Wrap(fmt::format("listen tcp {}", addr), split.error()));
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (split->host.empty()) {
    ep = tcp::endpoint(tcp::v6(), split->port);
  } else if (split->host == "localhost") {
    ep = tcp::endpoint(asio::ip::address_v4::loopback(), split->port);
  } else {
    // A host that is no IP literal sets ec and is looked up, blocking the caller.
    auto a = asio::ip::make_address(split->host, ec);
    if (ec) {
      tcp::resolver resolver(rt.Io());
      auto results = resolver.resolve(split->host, std::to_string(split->port), ec);
      if (ec || results.empty()) return fail("lookup", ec);
      ep = results.begin()->endpoint();
    } else {
      ep = tcp::endpoint(a, split->port);
    }
  }
  acceptor.open(ep.protocol(), ec);
  // Without IPv6 the open itself can fail; an explicit host gets the error instead of another
  // family.
  if (ec && split->host.empty() &&
      (ec == asio::error::address_family_not_supported ||
       ec == boost::system::errc::address_not_available)) {
    ep = tcp::endpoint(tcp::v4(), split->port);
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  // Must precede bind: it lets the IPv6 wildcard socket take IPv4 clients too.
  if (ep.protocol() == tcp::v6() && split->host.empty()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  // IPv6 may open yet have no address to bind. A socket's family is fixed at open, hence the close
  // and reopen.
  if (ec && split->host.empty() && ep.protocol() == tcp::v6() &&
      ec == boost::system::errc::address_not_available) {
    acceptor.close(ec);
    ep = tcp::endpoint(tcp::v4(), split->port);
    acceptor.open(ep.protocol(), ec);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(ep, ec);
  }
  if (ec) {
    boost::system::error_code ignored;  // the bind's error is the one to tell
    acceptor.close(ignored);
    return fail("bind", ec);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  return Ok();
}

}  // namespace nvr::net
