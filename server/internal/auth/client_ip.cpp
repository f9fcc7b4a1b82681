#include "server/internal/auth/client_ip.h"

#include <optional>

namespace nvr::auth {

namespace {

// The host part of "host:port" or "[host]:port"; nothing when the text has
// another form (no port, a bare IPv6 address, stray brackets).
std::optional<std::string_view> splitHost(std::string_view hostport) {
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t openFrom = 0, closeFrom = 0;  // where a stray '[' or ']' is looked for
  if (hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = hostport.substr(1, close - 1);
    openFrom = 1;
    closeFrom = close + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hostport.find('[', openFrom) != std::string_view::npos ||
      hostport.find(']', closeFrom) != std::string_view::npos) {
    return std::nullopt;
  }
  return host;
}

}  // namespace

std::string_view clientIP(std::string_view remoteAddr) {
  return splitHost(remoteAddr).value_or(remoteAddr);
}

}  // namespace nvr::auth
