#pragma once

// The two routes that read this node's camera events: one camera's, paged
// backwards by id, and the newest of all cameras the caller may see.

#include <string_view>

#include "server/internal/api/http/reply.h"
#include "server/internal/storage/audit.h"
#include "server/internal/storage/camera_groups.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"

namespace nvr::api {

// The ten types a client may filter by.
bool validCameraEventType(std::string_view type);

class cameraEventHandlers : public base {
 public:
  cameraEventHandlers(base b, storage::AuditStore& events, storage::CameraGroupStore& groups)
      : base(std::move(b)), events_(events), groups_(groups) {}

  void clientListCameraEvents(http::ResponseWriter& w, http::Request& r) const;
  void clientLatestCameraEvents(http::ResponseWriter& w, http::Request& r) const;

 private:
  storage::AuditStore& events_;
  storage::CameraGroupStore& groups_;
};

}  // namespace nvr::api
