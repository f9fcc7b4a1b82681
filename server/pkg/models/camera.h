#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/models/json.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/core/time.h"

namespace nvr::models {

// "main" is recorded, "sub" serves previews and analysis, "none" is kept but unused.
using StreamRole = std::string;
inline constexpr std::string_view kStreamRoleMain = "main";
inline constexpr std::string_view kStreamRoleSub = "sub";
inline constexpr std::string_view kStreamRoleNone = "none";

struct CameraStream {
  int64_t ID = 0;
  UUID CameraID;
  std::string URL;  // without credentials
  StreamRole Role;
  int Width = 0;  // 0 when the camera reported no size
  int Height = 0;
  std::string ONVIFToken;
  std::string Username;
  std::string Password;

  // The URL to dial, with the stream's credentials.
  std::string URLWithAuth() const;

  bool operator==(const CameraStream&) const = default;
};

// A camera group as attached to a camera.
struct CameraGroupRef {
  UUID ID;
  std::string Name;
  std::string Color;

  bool operator==(const CameraGroupRef&) const = default;
};

struct Camera {
  UUID ID;
  std::string Name;
  std::string IPAddress;
  std::string ONVIFAddress;
  std::string Manufacturer;
  std::string Model;
  std::string FirmwareVersion;
  std::string SerialNumber;
  std::string HardwareID;
  std::string MACAddress;
  UUID AssignedNodeID;  // all-zero = unassigned
  bool Enabled = false;
  Time CreatedAt = kZeroTime;
  Time UpdatedAt = kZeroTime;
  std::optional<Time> LastTimeSync;
  std::optional<int64_t> TimeDriftMs;  // camera clock minus node clock
  // Absent and empty differ: an absent list leaves stored rows alone.
  std::optional<std::vector<CameraStream>> Streams;
  std::optional<std::vector<CameraGroupRef>> CameraGroups;

  // The first stream whose role is exactly "main" (or "sub"), in list order.
  const CameraStream* MainStream() const;
  const CameraStream* SubStream() const;
  std::string MainStreamURL() const;
  std::string SubStreamURL() const;

  bool operator==(const Camera&) const = default;
};

// The URL without credentials, for logs and messages: no user information,
// and the values of secret parameters ("?password=") masked; text that is not
// a URL comes back with only its secret parameters masked.
std::string RedactURL(std::string_view url);

void to_json(Json& j, const CameraStream& v);
void from_json(const Json& j, CameraStream& v);
void to_json(Json& j, const CameraGroupRef& v);
void from_json(const Json& j, CameraGroupRef& v);
void to_json(Json& j, const Camera& v);
void from_json(const Json& j, Camera& v);

}  // namespace nvr::models
