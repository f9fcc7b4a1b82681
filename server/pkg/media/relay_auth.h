#pragma once

// The password of the RTSP relay for one camera. Every node of a cluster
// derives the same value from the shared secret, so any node can hand out a
// relay URL that the capturing node accepts; it changes with the secret.

#include <string>
#include <string_view>

namespace nvr::media {

// The user name that relay URLs handed out by the node carry.
inline constexpr std::string_view kRelayUser = "nvr";

// Unpadded base64url of HMAC-SHA256(cluster secret, "rtsp-relay:" + camera id).
std::string RelayPassword(std::string_view clusterSecret, std::string_view cameraID);

}  // namespace nvr::media
