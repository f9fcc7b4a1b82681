#pragma once

// Camera events, audit entries and floor plans.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/models/json.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/core/time.h"

namespace nvr::models {

using CameraEventType = std::string;
// Written by capture.
inline constexpr std::string_view kCameraEventRTSPConnecting = "rtsp_connecting";
inline constexpr std::string_view kCameraEventRTSPConnected = "rtsp_connected";
inline constexpr std::string_view kCameraEventRTSPError = "rtsp_error";
inline constexpr std::string_view kCameraEventRecordingStarted = "recording_started";
inline constexpr std::string_view kCameraEventRecordingError = "recording_error";
// Written by the camera status watcher.
inline constexpr std::string_view kCameraEventOnline = "online";
inline constexpr std::string_view kCameraEventOffline = "offline";
inline constexpr std::string_view kCameraEventError = "error";
// Written by the ONVIF refresh of a camera.
inline constexpr std::string_view kCameraEventONVIFProbeOK = "onvif_probe_ok";
inline constexpr std::string_view kCameraEventONVIFProbeFail = "onvif_probe_fail";

struct CameraEvent {
  int64_t ID = 0;
  UUID CameraID;
  CameraEventType EventType;
  std::string Message;
  UUID NodeID;  // node that observed it
  Time CreatedAt = kZeroTime;

  bool operator==(const CameraEvent&) const = default;
};

struct AuditEntry {
  int64_t ID = 0;
  Time Timestamp = kZeroTime;
  std::string ActorType;
  std::string ActorID;
  std::string ActorLogin;
  std::string Action;
  std::string ResourceType;
  std::string ResourceID;
  std::string Details;  // a JSON text
  std::string IPAddress;
  std::string UserAgent;
  std::string NodeOrigin;
  std::string RequestID;

  bool operator==(const AuditEntry&) const = default;
};

struct PlacedCamera {
  std::string CameraID;  // any text; need not name a camera
  double X = 0;
  double Y = 0;
  double Rotation = 0;  // degrees
  double FOV = 0;       // field of view, degrees

  bool operator==(const PlacedCamera&) const = default;
};

// A drawn shape or text. An optional field present with 0 or "" is written.
struct DrawnElement {
  std::string ID;
  std::string Type;  // "wall", "door", "window", "stairs", "column", "text", ...
  double X = 0;
  double Y = 0;
  std::optional<double> Length;
  std::optional<double> Thickness;
  std::optional<double> Rotation;
  std::optional<std::string> Text;
  std::optional<double> FontSize;
  std::optional<std::string> Stroke;
  std::optional<double> StrokeWidth;
  std::optional<std::string> Fill;

  bool operator==(const DrawnElement&) const = default;
};

struct FloorPlan {
  UUID ID;
  std::string Name;
  std::optional<std::vector<PlacedCamera>> Cameras;
  std::vector<DrawnElement> Elements;
  Time CreatedAt = kZeroTime;
  Time UpdatedAt = kZeroTime;

  bool operator==(const FloorPlan&) const = default;
};

void to_json(Json& j, const CameraEvent& v);
void from_json(const Json& j, CameraEvent& v);
void to_json(Json& j, const AuditEntry& v);
void from_json(const Json& j, AuditEntry& v);
void to_json(Json& j, const PlacedCamera& v);
void from_json(const Json& j, PlacedCamera& v);
void to_json(Json& j, const DrawnElement& v);
void from_json(const Json& j, DrawnElement& v);
void to_json(Json& j, const FloorPlan& v);
void from_json(const Json& j, FloorPlan& v);

}  // namespace nvr::models
