#pragma once

// GET /client-api/ws: the client's stream of server events. It opens with
// the status of every camera this node captures that the client may see;
// afterwards the hub delivers the pushes scoped by the client's token.

#include <string>
#include <vector>

#include "server/internal/api/http/reply.h"
#include "server/internal/api/push/hub.h"
#include "server/internal/api/push/status_watcher.h"
#include "server/internal/capture/capturer.h"
#include "server/internal/storage/camera_groups.h"
#include "server/platform/core/context.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"

namespace nvr::api {

struct eventsHandlers : base {
  wsHub* hub = nullptr;
  capture::StatusSource* capture = nullptr;
  storage::CameraGroupStore* cameraGroups = nullptr;

  // Upgrades, registers the caller's client with the hub and serves it until
  // the socket closes. The caller's scope is the token's (request context).
  void wsEvents(http::ResponseWriter& w, http::Request& r) const;

 private:
  // One encoded "camera_status" per captured camera that the scope allows;
  // none when the cameras of a restricted scope cannot be listed.
  std::vector<std::string> statusSnapshotMessages(const Context& ctx, const wsScope& scope) const;
};

}  // namespace nvr::api
