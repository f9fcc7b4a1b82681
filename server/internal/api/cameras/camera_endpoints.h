#pragma once

// The camera routes: the full and the client view of cameras, capture status,
// the relay address of a camera's live stream, and the changes, which go
// through the camera service. Also the camera-group access check that
// other routes share, and the reply to the camera service's errors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/api/cameras/camera_service.h"
#include "server/internal/api/cameras/camera_views.h"
#include "server/internal/api/cluster/cluster_identity.h"
#include "server/internal/api/http/middleware.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/capture/status.h"
#include "server/internal/storage/camera_groups.h"
#include "server/internal/storage/cameras.h"
#include "server/pkg/models/camera.h"
#include "server/pkg/models/json.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/http/request.h"
#include "server/platform/http/response.h"

namespace nvr::api {

// The body limit of a camera's create and update: a camera record with its
// streams fits many times.
inline constexpr uint64_t kCameraBodyLimit = 64 << 10;

// The caller's camera groups, from its token.
allowedCameraGroups callerCameraGroups(http::Request& r);

// False when the caller may not see the camera, after answering 404 "camera
// not found" (as for a camera that does not exist). An unrestricted caller
// passes without a lookup.
bool checkCameraAccess(const base& b, storage::CameraGroupStore& groups, http::ResponseWriter& w,
                       http::Request& r, const models::UUID& cameraID);

struct streamStatusResponse {
  int64_t StreamID = 0;
  std::string Role;
  std::string State;
  std::string Error;  // left out when empty
  std::string URL;    // left out when empty
};
struct cameraStatusResponse {
  std::string CameraID;
  std::string State;
  std::string Error;                          // left out when empty
  std::vector<streamStatusResponse> Streams;  // left out when empty
};
void to_json(models::Json& j, const streamStatusResponse& v);
void to_json(models::Json& j, const cameraStatusResponse& v);

cameraStatusResponse mapCameraStatus(const capture::CameraStatus& s);

// The reply to an error of Create or Update: 400 with the input error's text,
// 404 "camera not found", else 500.
void cameraError(const base& b, http::ResponseWriter& w, const Error& err);

class cameraHandlers : public base {
 public:
  // `rtspRelayAddr` is the relay's listen address, empty when the node runs
  // no relay.
  cameraHandlers(base b, cameraService& cameras, storage::CameraStore& store,
                 storage::CameraGroupStore& groups, capture::StatusSource& cap,
                 const clusterIdentity& cluster, std::string rtspRelayAddr);

  // GET /client-api/cameras?detail=full
  void listCameras(http::ResponseWriter& w, http::Request& r);
  // GET /client-api/cameras
  void clientListCameras(http::ResponseWriter& w, http::Request& r);
  // GET /client-api/cameras/status
  void camerasStatus(http::ResponseWriter& w, http::Request& r);
  // GET /client-api/cameras/{id}?detail=full
  void getCamera(http::ResponseWriter& w, http::Request& r);
  // GET /client-api/cameras/{id}
  void clientGetCamera(http::ResponseWriter& w, http::Request& r);
  // GET /client-api/cameras/{id}/status
  void cameraStatus(http::ResponseWriter& w, http::Request& r);
  // GET /client-api/cameras/{id}/stream-url
  void clientStreamURL(http::ResponseWriter& w, http::Request& r);
  // POST /client-api/cameras
  void createCamera(http::ResponseWriter& w, http::Request& r);
  // PUT /client-api/cameras/{id}
  void updateCamera(http::ResponseWriter& w, http::Request& r);
  // DELETE /client-api/cameras/{id}
  void deleteCamera(http::ResponseWriter& w, http::Request& r);

 private:
  // The stored camera; nullopt after answering 404 "camera not found" (no
  // such row) or 500.
  std::optional<models::Camera> loadCamera(http::ResponseWriter& w, http::Request& r,
                                           const models::UUID& id);
  // The same, and 404 "camera not found" for a camera outside the caller's
  // camera groups.
  std::optional<models::Camera> loadVisibleCamera(http::ResponseWriter& w, http::Request& r,
                                                  const models::UUID& id);

  cameraService& cameras_;
  storage::CameraStore& store_;
  storage::CameraGroupStore& groups_;
  capture::StatusSource& cap_;
  const clusterIdentity& cluster_;
  std::string rtspRelayAddr_;
};

}  // namespace nvr::api
