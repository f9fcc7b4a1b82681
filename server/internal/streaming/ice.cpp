/*
 * Turns the configured STUN and TURN servers into the list for browsers, and that list into the
 * form webrtcbin takes. buildICEServers signs new credentials for each TURN entry; peerICEServers
 * then parses the URLs of a finished list and carries its credentials over, so it works on the
 * built list and not on the configuration. Nothing is kept between calls.
 */
#include "server/internal/streaming/ice.h"

#include <charconv>

#include "server/platform/core/crypto.h"
#include "server/platform/core/ids.h"

namespace nvr::streaming {

// Starts from a fresh object, so nothing that `j` held before survives beside the fields written
// here.
void to_json(models::Json& j, const ICEServerConfig& v) {
  j = models::Json::object();
  j["urls"] = v.URLs;
  if (!v.Username.empty()) j["username"] = v.Username;
  if (!v.Credential.empty()) j["credential"] = v.Credential;
}

std::pair<std::string, std::string> ephemeralTURNCreds(std::string_view secret,
                                                       std::chrono::seconds validity,
                                                       Clock& clock) {
  auto expiry =
      std::chrono::duration_cast<std::chrono::seconds>((clock.Now() + validity).time_since_epoch())
          .count();
  // Six random bytes make exactly eight Base64 characters without padding, and keep names made in
  // the same second apart. The signature covers the whole name, so the name must be complete
  // first.
  std::string user = std::to_string(expiry) + ":" + Base64URLEncode(RandomBytes(6));
  return {user, Base64Encode(HmacSha1(secret, user))};
}

std::vector<ICEServerConfig> buildICEServers(const ICEConfig& cfg, Clock& clock) {
  std::vector<ICEServerConfig> out;
  for (const std::string& url : cfg.STUNServers) out.push_back({.URLs = {url}});
  for (const TURNServer& t : cfg.TURNServers) {
    std::string url = t.URL;
    // A transport already in the URL is kept. The default goes to "turns:" URLs too:
    // "turns:turn.lan:5349" becomes "turns:turn.lan:5349?transport=udp".
    if (url.find("?transport=") == std::string::npos) url += "?transport=udp";
    auto [user, credential] = ephemeralTURNCreds(t.Secret, kTURNCredentialValidity, clock);
    out.push_back({.URLs = {url}, .Username = user, .Credential = credential});
  }
  return out;
}

namespace {

// An empty `transport` means the URL named none; the caller picks the default.
struct ParsedURL {
  std::string scheme, host;
  uint16_t port = 0;
  std::string transport;
};

// "stun:host:port", "turn:host:port?transport=tcp", "turns:[::1]:5349" (RFC
// 7064, 7065); a missing port takes the scheme's default.
std::optional<ParsedURL> parseICEURL(std::string_view url) {
  ParsedURL out;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  out.scheme = std::string(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    // Only a query that begins with the transport is read; any other is dropped without failing
    // the URL.
    if (query.starts_with("transport=")) out.transport = std::string(query.substr(10));
  }
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is sought only after the bracket:
  // "[::1]:5349" gives host "::1" and port "5349".
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(rest.substr(1, close - 1));
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (size_t c = rest.rfind(':'); c != std::string_view::npos) {
    out.host = std::string(rest.substr(0, c));
    port = rest.substr(c + 1);
  } else {
    out.host = std::string(rest);
  }
  if (out.host.empty()) return std::nullopt;
  out.port = out.scheme == "turns" ? 5349 : 3478;
  if (!port.empty()) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // The whole text must be a number from 1 to 65535: "3478x" stops early and "70000" is too
    // large. The range is checked before the value is narrowed to 16 bits.
    if (ec != std::errc() || end != port.data() + port.size() || v == 0 || v > 65535) {
      return std::nullopt;
    }
    out.port = uint16_t(v);
  }
  return out;
}

std::string hostPort(const ParsedURL& u) {
  // Puts back the brackets that parsing removed, so "::1" with port 3478 gives "[::1]:3478".
  bool v6 = u.host.find(':') != std::string::npos;
  return (v6 ? "[" + u.host + "]" : u.host) + ":" + std::to_string(u.port);
}

}  // namespace

PeerICE peerICEServers(const std::vector<ICEServerConfig>& servers) {
  PeerICE out;
  for (const ICEServerConfig& s : servers) {
    for (const std::string& url : s.URLs) {
      auto u = parseICEURL(url);
      // Once a STUN server is set, this condition fails for later ones and they fall through to
      // `ignored`, together with unknown schemes and URLs that did not parse.
      if (u && u->scheme == "stun" && out.stun_url.empty()) {
        out.stun_url = "stun://" + hostPort(*u);
      } else if (u && (u->scheme == "turn" || u->scheme == "turns")) {
        out.turn.push_back({.host = u->host,
                            .port = u->port,
                            .transport = u->transport.empty() ? "udp" : u->transport,
                            .user = s.Username,
                            .credential = s.Credential,
                            .tls = u->scheme == "turns"});
      } else {
        out.ignored.push_back(url);
      }
    }
  }
  return out;
}

}  // namespace nvr::streaming
