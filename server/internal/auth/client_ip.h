#pragma once

// The client address that rate limits and audit entries are keyed by.

#include <string_view>

namespace nvr::auth {

// The host of a "host:port" remote address ("127.0.0.1:5555" gives
// "127.0.0.1", "[::1]:5555" gives "::1"); a remote address of another form is
// returned whole (the empty text of a request relayed by the tunnel stays
// empty). Forwarding headers are not consulted: any client can write them.
std::string_view clientIP(std::string_view remoteAddr);

}  // namespace nvr::auth
