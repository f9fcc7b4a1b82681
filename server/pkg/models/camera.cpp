/*
 * Picks a camera's streams by role and converts cameras, streams and group references to and from
 * JSON. The stream and URL getters go through one search helper, so they agree on which stream
 * counts as main or sub. The JSON functions come in pairs whose key names must match in both
 * directions.
 */
#include "server/pkg/models/camera.h"

namespace nvr::models {

namespace {
// Returns a pointer into the camera's own list, so it dangles once that list is changed or the
// camera is destroyed. Null covers an absent list, an empty one and one without a match; roles
// compare byte for byte, so "Main" does not match.
const CameraStream* firstWithRole(const Camera& c, std::string_view role) {
  if (!c.Streams) return nullptr;
  for (const CameraStream& s : *c.Streams) {
    if (s.Role == role) return &s;
  }
  return nullptr;
}
}  // namespace

const CameraStream* Camera::MainStream() const { return firstWithRole(*this, kStreamRoleMain); }
const CameraStream* Camera::SubStream() const { return firstWithRole(*this, kStreamRoleSub); }

// An empty string means either no main stream or a main stream whose URL is empty; MainStream
// tells the two apart.
std::string Camera::MainStreamURL() const {
  const CameraStream* s = MainStream();
  return s ? s->URL : std::string();
}

std::string Camera::SubStreamURL() const {
  const CameraStream* s = SubStream();
  return s ? s->URL : std::string();
}

void to_json(Json& j, const CameraStream& v) {
  detail::Writer{j}("id", v.ID)("camera_id", v.CameraID)("url", v.URL)("role", v.Role)(
      "width", v.Width)("height", v.Height)
      .OmitEmpty("onvif_token", v.ONVIFToken)
      .OmitEmpty("username", v.Username)
      .OmitEmpty("password", v.Password);
}

void from_json(const Json& j, CameraStream& v) {
  detail::Reader{j}("id", v.ID)("camera_id", v.CameraID)("url", v.URL)("role", v.Role)(
      "width", v.Width)("height", v.Height)("onvif_token", v.ONVIFToken)("username", v.Username)(
      "password", v.Password);
}

void to_json(Json& j, const CameraGroupRef& v) {
  detail::Writer{j}("id", v.ID)("name", v.Name)("color", v.Color);
}

void from_json(const Json& j, CameraGroupRef& v) {
  detail::Reader{j}("id", v.ID)("name", v.Name)("color", v.Color);
}

void to_json(Json& j, const Camera& v) {
  detail::Writer{j}("id", v.ID)("name", v.Name)("ip_address", v.IPAddress)(
      "onvif_address", v.ONVIFAddress)("manufacturer", v.Manufacturer)("model", v.Model)(
      "firmware_version", v.FirmwareVersion)("serial_number", v.SerialNumber)(
      "hardware_id", v.HardwareID)("mac_address", v.MACAddress)(
      "assigned_node_id", v.AssignedNodeID)("enabled", v.Enabled)("created_at", v.CreatedAt)(
      "updated_at", v.UpdatedAt)
      .OmitEmpty("last_time_sync", v.LastTimeSync)
      .OmitEmpty("time_drift_ms", v.TimeDriftMs)("streams", v.Streams)("camera_groups",
                                                                       v.CameraGroups);
}

// Reads in one chain the keys that to_json writes plainly and the two it passes to OmitEmpty.
void from_json(const Json& j, Camera& v) {
  detail::Reader{j}("id", v.ID)("name", v.Name)("ip_address", v.IPAddress)(
      "onvif_address", v.ONVIFAddress)("manufacturer", v.Manufacturer)("model", v.Model)(
      "firmware_version", v.FirmwareVersion)("serial_number", v.SerialNumber)(
      "hardware_id", v.HardwareID)("mac_address", v.MACAddress)(
      "assigned_node_id", v.AssignedNodeID)("enabled", v.Enabled)("created_at", v.CreatedAt)(
      "updated_at", v.UpdatedAt)("last_time_sync", v.LastTimeSync)("time_drift_ms", v.TimeDriftMs)(
      "streams", v.Streams)("camera_groups", v.CameraGroups);
}

}  // namespace nvr::models
