/*
 * Turns listen addresses into ones that can be dialled, falling back to loopback for wildcard
 * hosts and unusable input, and decides which relayed paths pass.
 */
#include "server/internal/tunnel/targets.h"

#include <charconv>

namespace nvr::tunnel {
namespace {

struct hostPort {
  std::string_view host;
  std::string_view port;
  bool ok = false;
};

// "host:port", "[v6]:port" or ":port".
hostPort split(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return {};
    }
    return {addr.substr(1, close - 1), addr.substr(close + 2), true};
  }
  auto colon = addr.rfind(':');
  // Without brackets a second colon makes the port ambiguous, so a bare "::1" is rejected.
  if (colon == std::string_view::npos || addr.find(':') != colon) return {};
  return {addr.substr(0, colon), addr.substr(colon + 1), true};
}

bool anyAddress(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "0:0:0:0:0:0:0:0";
}

}  // namespace

std::string localAddr::String() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

localAddr localTarget(std::string_view listenAddr, uint16_t defaultPort) {
  auto hp = split(listenAddr);
  uint16_t port = 0;
  if (hp.ok) {
    auto [end, ec] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
    // The whole text must be a number that fits 16 bits; otherwise the host is dropped too:
    // "cam:rtsp" with default 8555 gives loopback on port 8555.
    if (ec != std::errc() || end != hp.port.data() + hp.port.size()) hp.ok = false;
  }
  if (!hp.ok) port = defaultPort;
  if (hp.ok && !anyAddress(hp.host)) return {std::string(hp.host), port};
  return {"127.0.0.1", port};
}

bool relayedPath(std::string_view cleanPath) {
  // The trailing slash counts: "/client-api" alone does not match, nor does "/client-apix".
  return cleanPath == "/health" || cleanPath.starts_with("/client-api/");
}

}  // namespace nvr::tunnel
