#pragma once

// The actions on the device behind a stored camera: re-reading its device
// data over ONVIF and setting its clock. Both run inside the request.

#include <cstdint>
#include <optional>
#include <string_view>

#include "server/internal/api/cameras/camera_service.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/api/services.h"
#include "server/internal/discovery/camera.h"
#include "server/internal/storage/audit.h"
#include "server/internal/storage/cameras.h"
#include "server/internal/timesync/clock_sync.h"
#include "server/pkg/models/camera.h"
#include "server/platform/core/clock.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"

namespace nvr::api {

inline constexpr uint64_t kDeviceActionBodyLimit = 65536;

class deviceActionHandlers : public base {
 public:
  deviceActionHandlers(base b, cameraService& cameras, storage::CameraStore& store,
                       storage::AuditStore& events, timesync::ClockSync* timeSync,
                       models::UUID nodeID, Clock& clock = Clock::Real());

  // POST /client-api/cameras/{id}/onvif-refresh
  void refreshCameraONVIF(http::ResponseWriter& w, http::Request& r);
  // POST /client-api/cameras/{id}/sync-time
  void syncCameraTime(http::ResponseWriter& w, http::Request& r);

 private:
  // The path's camera with an ONVIF address, else answered.
  std::optional<models::Camera> loadDeviceCamera(http::ResponseWriter& w, http::Request& r);
  // The optional {"username", "password"} body; false after answering 400.
  bool readCredentials(http::ResponseWriter& w, http::Request& r,
                       std::optional<onvif::Credentials>& out);
  void storeEvent(const Context& ctx, const models::UUID& cameraID, std::string_view type,
                  std::string message);

  cameraService& cameras_;
  storage::CameraStore& store_;
  storage::AuditStore& events_;
  timesync::ClockSync* timeSync_;
  models::UUID nodeID_;
  Clock& clock_;
};

}  // namespace nvr::api
