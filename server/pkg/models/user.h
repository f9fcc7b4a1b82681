#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/models/json.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/core/time.h"

namespace nvr::models {

using Permission = std::string;
inline constexpr std::string_view kPermLiveView = "live_view";
inline constexpr std::string_view kPermPlayback = "playback";
inline constexpr std::string_view kPermFloorPlanView = "floor_plan_view";
inline constexpr std::string_view kPermManageUsers = "manage_users";
inline constexpr std::string_view kPermManageCameras = "manage_cameras";
inline constexpr std::string_view kPermViewAudit = "view_audit";
inline constexpr std::string_view kPermViewCluster = "view_cluster";
inline constexpr std::string_view kPermManageFloorPlans = "manage_floor_plans";
inline constexpr std::string_view kPermManageStorage = "manage_storage";
inline constexpr std::string_view kPermManageRemoteAccess = "manage_remote_access";
inline constexpr std::string_view kPermManageCluster = "manage_cluster";
inline constexpr std::string_view kPermManageVision = "manage_vision";
inline constexpr std::string_view kPermViewVision = "view_vision";
inline constexpr std::string_view kPermRespondIncidents = "respond_incidents";

// The 14 permissions in their fixed order.
std::vector<Permission> AllPermissions();
// True when the text is one of AllPermissions exactly (case-sensitive).
bool ValidPermission(std::string_view text);

// A user group.
struct Group {
  UUID ID;
  std::string Name;
  std::string Description;
  std::optional<std::vector<Permission>> Permissions;
  // Camera groups whose cameras the members may see; empty = all cameras.
  std::optional<std::vector<UUID>> CameraGroupIDs;
  Time CreatedAt = kZeroTime;
  Time UpdatedAt = kZeroTime;

  bool operator==(const Group&) const = default;
};

// An account of a client application.
struct ClientUser {
  UUID ID;
  std::string Login;
  std::string PasswordHash;  // bcrypt; never written in JSON
  UUID GroupID;
  std::string GroupName;  // filled from the group when read
  bool Enabled = false;
  Time CreatedAt = kZeroTime;
  Time UpdatedAt = kZeroTime;

  bool operator==(const ClientUser&) const = default;
};

void to_json(Json& j, const Group& v);
void from_json(const Json& j, Group& v);
void to_json(Json& j, const ClientUser& v);
void from_json(const Json& j, ClientUser& v);

}  // namespace nvr::models
