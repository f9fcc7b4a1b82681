#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "server/pkg/models/json.h"
#include "server/platform/core/clock.h"
#include "server/platform/webrtc/peer.h"

namespace nvr::streaming {

struct TURNServer {
  std::string URL;  // "turn:host:port[?transport=tcp]" or "turns:..."
  std::string Secret;
};

// From NVR_STUN_SERVERS, NVR_TURN_SERVERS and NVR_TURN_SECRET.
struct ICEConfig {
  std::vector<std::string> STUNServers;
  std::vector<TURNServer> TURNServers;
};

// One entry of the list handed to browsers.
struct ICEServerConfig {
  std::vector<std::string> URLs;
  std::string Username;    // left out when empty
  std::string Credential;  // left out when empty
};
void to_json(models::Json& j, const ICEServerConfig& v);

inline constexpr std::chrono::hours kTURNCredentialValidity{24};

// Time-limited TURN credentials of the TURN REST API scheme: the user name
// "<expiry unix seconds>:<8 URL-safe Base64 characters>" and the standard
// Base64 of HMAC-SHA1(secret, user name), which a TURN server with the same
// secret accepts until the expiry.
std::pair<std::string, std::string> ephemeralTURNCreds(std::string_view secret,
                                                       std::chrono::seconds validity,
                                                       Clock& clock = Clock::Real());

// STUN entries first, then TURN with fresh credentials; a TURN URL without a
// transport gets "?transport=udp". Empty configuration, empty list.
std::vector<ICEServerConfig> buildICEServers(const ICEConfig& cfg, Clock& clock = Clock::Real());

// The same list in webrtcbin's terms: the first STUN server only (webrtcbin
// takes one; the rest are returned in `ignored`), and every TURN server.
struct PeerICE {
  std::string stun_url;
  std::vector<webrtc::TurnServer> turn;
  std::vector<std::string> ignored;
};
PeerICE peerICEServers(const std::vector<ICEServerConfig>& servers);

}  // namespace nvr::streaming
