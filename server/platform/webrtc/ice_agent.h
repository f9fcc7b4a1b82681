#pragma once

#include <gst/gst.h>

#include <string>
#include <vector>

#include "server/platform/core/error.h"

namespace nvr::webrtc {

// Prepares a webrtcbin's libnice agent before gathering: UPnP off (it would
// send SSDP multicast and map ports on the user's router), keepalives as
// binding requests that can time out (consent freshness cannot be enabled
// on this agent), and only `addresses` gathered when any are given.
Status ConfigureIceAgent(GstElement* webrtc, const std::vector<std::string>& addresses);

}  // namespace nvr::webrtc
