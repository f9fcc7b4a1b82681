/*
 * Derives a relay password from its two arguments alone, so equal inputs give equal passwords
 * without stored state.
 */
#include "server/pkg/media/relay_auth.h"

#include "server/platform/core/crypto.h"
#include "server/platform/core/ids.h"

namespace nvr::media {

std::string RelayPassword(std::string_view clusterSecret, std::string_view cameraID) {
  std::string message = "rtsp-relay:";
  message += cameraID;
  return Base64URLEncode(HmacSha256(clusterSecret, message));
}

}  // namespace nvr::media
