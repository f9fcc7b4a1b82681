/*
 * Holds the fixed list of permissions and converts groups and client users to and from JSON.
 * Listing and checking permissions both use the same array, so they cannot disagree. The JSON
 * conversions do not check permission names; a caller that needs this must use ValidPermission
 * itself.
 */
#include "server/pkg/models/user.h"

#include <algorithm>
#include <array>

namespace nvr::models {

namespace {
// The order here is the order AllPermissions returns. The size must match the entries: one too
// many does not compile, while one too few leaves an empty entry that ValidPermission would
// accept.
constexpr std::array<std::string_view, 14> kAllPermissions = {
    kPermLiveView,      kPermPlayback,           kPermFloorPlanView, kPermManageUsers,
    kPermManageCameras, kPermViewAudit,          kPermViewCluster,   kPermManageFloorPlans,
    kPermManageStorage, kPermManageRemoteAccess, kPermManageCluster, kPermManageVision,
    kPermViewVision,    kPermRespondIncidents,
};
}  // namespace

std::vector<Permission> AllPermissions() {
  return std::vector<Permission>(kAllPermissions.begin(), kAllPermissions.end());
}

bool ValidPermission(std::string_view text) {
  return std::find(kAllPermissions.begin(), kAllPermissions.end(), text) != kAllPermissions.end();
}

void to_json(Json& j, const Group& v) {
  // An empty camera_group_ids means all cameras, so the list has to survive the conversion for a
  // group's restriction to hold.
  detail::Writer{j}("id", v.ID)("name", v.Name)("description", v.Description)(
      "permissions", v.Permissions)("camera_group_ids", v.CameraGroupIDs)(
      "created_at", v.CreatedAt)("updated_at", v.UpdatedAt);
}

void from_json(const Json& j, Group& v) {
  detail::Reader{j}("id", v.ID)("name", v.Name)("description", v.Description)(
      "permissions", v.Permissions)("camera_group_ids", v.CameraGroupIDs)(
      "created_at", v.CreatedAt)("updated_at", v.UpdatedAt);
}

// PasswordHash is neither written nor read: a hash never travels in JSON.
void to_json(Json& j, const ClientUser& v) {
  detail::Writer{j}("id", v.ID)("login", v.Login)("group_id", v.GroupID)
      .OmitEmpty("group_name", v.GroupName)("enabled", v.Enabled)("created_at", v.CreatedAt)(
          "updated_at", v.UpdatedAt);
}

// PasswordHash keeps the value v had before the call, so reading into a fresh ClientUser leaves it
// empty.
void from_json(const Json& j, ClientUser& v) {
  detail::Reader{j}("id", v.ID)("login", v.Login)("group_id", v.GroupID)("group_name", v.GroupName)(
      "enabled", v.Enabled)("created_at", v.CreatedAt)("updated_at", v.UpdatedAt);
}

}  // namespace nvr::models
