#include "server/internal/api/cameras/camera_views.h"

#include <algorithm>
#include <utility>

#include "server/platform/core/url_text.h"

namespace nvr::api {

using models::Camera;
using models::CameraStream;
using models::Json;
using models::UUID;

void to_json(Json& j, const clientCamera& v) {
  models::detail::Writer{j}("id", v.ID)("name", v.Name)("ip_address", v.IPAddress)(
      "assigned_node_id", v.AssignedNodeID)("enabled", v.Enabled)("has_sub_stream", v.HasSubStream)(
      "camera_groups", v.CameraGroups);
}

clientCamera toClientCamera(const Camera& c) {
  return clientCamera{
      .ID = c.ID,
      .Name = c.Name,
      .IPAddress = c.IPAddress,
      .AssignedNodeID = c.AssignedNodeID,
      .Enabled = c.Enabled,
      .HasSubStream = c.SubStream() != nullptr,
      .CameraGroups = c.CameraGroups.value_or(std::vector<models::CameraGroupRef>{})};
}

std::vector<UUID> cameraGroupIDs(const std::vector<models::CameraGroupRef>& refs) {
  std::vector<UUID> ids;
  ids.reserve(refs.size());
  for (const models::CameraGroupRef& g : refs) ids.push_back(g.ID);
  return ids;
}

std::vector<UUID> cameraGroupIDs(const Camera& c) {
  return c.CameraGroups ? cameraGroupIDs(*c.CameraGroups) : std::vector<UUID>{};
}

bool cameraAllowedByGroups(const allowedCameraGroups& caller, const cameraMemberships& camera) {
  if (caller.ids.empty()) return true;
  return std::ranges::any_of(
      camera.ids, [&](const UUID& id) { return std::ranges::count(caller.ids, id) > 0; });
}

// A password that "#", "?" or "/" cut short, in a URL stored before such
// URLs were refused, is masked whole as well.
std::string maskURLPassword(std::string_view url) { return MaskURLSecrets(url, kPasswordMask); }

std::optional<std::vector<CameraStream>> maskStreamPasswords(
    const std::optional<std::vector<CameraStream>>& streams) {
  std::optional<std::vector<CameraStream>> out = streams;
  if (out) {
    for (CameraStream& s : *out) {
      if (!s.Password.empty()) s.Password = kPasswordMask;
      s.URL = maskURLPassword(s.URL);
    }
  }
  return out;
}

Camera maskCameraPasswords(Camera c) {
  c.Streams = maskStreamPasswords(c.Streams);
  c.ONVIFAddress = maskURLPassword(c.ONVIFAddress);
  return c;
}

std::vector<Camera> maskCamerasPasswords(std::vector<Camera> cams) {
  for (Camera& c : cams) c = maskCameraPasswords(std::move(c));
  return cams;
}

}  // namespace nvr::api
