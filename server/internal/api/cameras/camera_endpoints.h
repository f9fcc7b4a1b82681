#pragma once

// The camera routes: the full and the client view of cameras, capture status,
// the relay address of a camera's live stream, and the changes, which go
// through the camera service. Also the camera-group access rules and the
// views that other routes and the pushes share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/api/cameras/camera_service.h"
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

// What a viewer sees of a camera.
struct clientCamera {
  models::UUID ID;
  std::string Name;
  std::string IPAddress;
  models::UUID AssignedNodeID;
  bool Enabled = false;
  bool HasSubStream = false;
  std::vector<models::CameraGroupRef> CameraGroups;  // never null
};
void to_json(models::Json& j, const clientCamera& v);

clientCamera toClientCamera(const models::Camera& c);

// The ids of the references, in order.
std::vector<models::UUID> cameraGroupIDs(const std::vector<models::CameraGroupRef>& refs);
std::vector<models::UUID> cameraGroupIDs(const models::Camera& c);

// The two sides of the camera-group rule as distinct types, so that a call
// cannot swap them: the rule is not symmetric.
// The camera groups a caller may see; empty means every camera.
struct allowedCameraGroups {
  std::vector<models::UUID> ids;
};
// The camera groups a camera belongs to.
struct cameraMemberships {
  std::vector<models::UUID> ids;
};

// True for an unrestricted caller, else when the camera is in one of the
// caller's groups: a camera in no group is seen by unrestricted callers only.
bool cameraAllowedByGroups(const allowedCameraGroups& caller, const cameraMemberships& camera);

// The caller's camera groups, from its token.
allowedCameraGroups callerCameraGroups(http::Request& r);

// False when the caller may not see the camera, after answering 404 "camera
// not found" (as for a camera that does not exist). An unrestricted caller
// passes without a lookup.
bool checkCameraAccess(const base& b, storage::CameraGroupStore& groups, http::ResponseWriter& w,
                       http::Request& r, const models::UUID& cameraID);

// The URL with the password of its user information shown as the mask,
// everything else as written; a URL without a password comes back unchanged.
std::string maskURLPassword(std::string_view url);

// Copies with every stored password shown as the mask, in the password
// fields and inside the URLs.
std::optional<std::vector<models::CameraStream>> maskStreamPasswords(
    const std::optional<std::vector<models::CameraStream>>& streams);
models::Camera maskCameraPasswords(models::Camera c);
std::vector<models::Camera> maskCamerasPasswords(std::vector<models::Camera> cams);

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

class cameraHandlers : public base {
 public:
  // `rtspRelayAddr` is the relay's listen address, empty when the node runs
  // no relay.
  cameraHandlers(base b, cameraService& cameras, storage::CameraStore& store,
                 storage::CameraGroupStore& groups, Capturer& cap, const clusterIdentity& cluster,
                 std::string rtspRelayAddr);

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
  Capturer& cap_;
  const clusterIdentity& cluster_;
  std::string rtspRelayAddr_;
};

}  // namespace nvr::api
