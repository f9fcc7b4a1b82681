#pragma once

// The live-viewing routes: WebRTC sessions started and stopped by offer and
// id, live fMP4 over a WebSocket, and the ICE servers for browsers. The
// streamer does the work; these check the caller's right to the camera, map
// its errors to replies and audit WebRTC starts and stops.

#include <cstdint>
#include <memory>

#include "server/internal/api/http/reply.h"
#include "server/internal/api/services.h"
#include "server/internal/storage/camera_groups.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"

namespace nvr::api {

inline constexpr uint64_t kOfferBodyLimit = 64 << 10;

class liveHandlers : public base {
 public:
  // `stream` null: the routes answer 500 (a node without a streamer).
  liveHandlers(base b, Streamer* stream, storage::CameraGroupStore& groups)
      : base(std::move(b)), stream_(stream), groups_(groups) {}

  void startStream(http::ResponseWriter& w, http::Request& r) const;
  void stopStream(http::ResponseWriter& w, http::Request& r) const;
  void streamMSE(http::ResponseWriter& w, http::Request& r) const;
  void getICEServers(http::ResponseWriter& w, http::Request& r) const;

 private:
  bool haveStreamer(http::ResponseWriter& w) const;

  Streamer* stream_;
  storage::CameraGroupStore& groups_;
};

}  // namespace nvr::api
