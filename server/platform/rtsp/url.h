#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/platform/core/error.h"

namespace nvr::rtsp {

// An rtsp:// or rtsps:// URL. The credentials are kept apart from the rest so
// that no formatted URL can carry them by accident: String() never writes them.
struct Url {
  std::string scheme;          // "rtsp" or "rtsps"
  std::string host;            // without brackets for IPv6
  uint16_t port = 0;           // the explicit port, else the scheme's default
  std::string path;            // starts with "/" (or is empty); percent-encoding kept as sent
  std::string query;           // without the "?"
  std::string user, password;  // percent-decoded; split at the first ':'
  bool has_credentials = false;

  // "host:port" (IPv6 in brackets).
  std::string HostPort() const;
  // scheme://host:port/path?query, never with credentials.
  std::string String() const;
};

// Parses rtsp and rtsps URLs; any other scheme fails.
Result<Url> ParseUrl(std::string_view text);

// Resolves an SDP control attribute against the base URL: absolute URLs are
// used as they are, "*" (or nothing) means the base, and a relative control is
// joined to the base with exactly one "/" between them.
Result<Url> ResolveControl(const Url& base, std::string_view control);

// The text with the user information of every "scheme://user:pass@" in it
// removed and secret parameters masked, for messages and logs
// (RedactURLsInText).
std::string RedactUserinfo(std::string_view text);

}  // namespace nvr::rtsp
