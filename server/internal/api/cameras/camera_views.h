#pragma once

// What the camera service, the routes and the pushes show of a camera: the
// viewer's view, its camera groups and the rule on them, and the stored
// passwords masked.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/models/camera.h"
#include "server/pkg/models/json.h"
#include "server/pkg/models/uuid.h"

namespace nvr::api {

// What replies show in place of a stored stream password; sent back, it means
// "keep the stored password".
inline constexpr std::string_view kPasswordMask = "********";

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

// The URL with the password of its user information and the values of its
// secret parameters ("?password=") shown as the mask, everything else as
// written; a URL without a secret comes back unchanged.
std::string maskURLPassword(std::string_view url);

// Copies with every stored password shown as the mask, in the password
// fields and inside the URLs.
std::optional<std::vector<models::CameraStream>> maskStreamPasswords(
    const std::optional<std::vector<models::CameraStream>>& streams);
models::Camera maskCameraPasswords(models::Camera c);
std::vector<models::Camera> maskCamerasPasswords(std::vector<models::Camera> cams);

}  // namespace nvr::api
