/*
 * Defines the event types of the replicated log, the entry that carries an event and the payload
 * records. The type string tells which record the payload text decodes to, and several types may
 * share one. Deletions carry only an id, which is enough to build the compaction key they share
 * with updates. Macros declare the JSON functions of the payload records, defined in
 * event_log.cpp.
 */
#pragma once

// The replicated event log entry and the payload record of each event type.

#include <cstdint>
#include <string>
#include <string_view>

#include "server/pkg/models/camera.h"
#include "server/pkg/models/camera_group.h"
#include "server/pkg/models/incident.h"
#include "server/pkg/models/json.h"
#include "server/pkg/models/records.h"
#include "server/pkg/models/user.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/core/time.h"

namespace nvr::models {

using EventType = std::string;
// These strings are matched byte for byte, so changing one would cut off events already logged
// under the old text.
inline constexpr std::string_view kEventCameraAdded = "camera_added";
inline constexpr std::string_view kEventCameraUpdated = "camera_updated";
inline constexpr std::string_view kEventCameraDeleted = "camera_deleted";
inline constexpr std::string_view kEventGroupUpdated = "group_updated";
inline constexpr std::string_view kEventGroupDeleted = "group_deleted";
inline constexpr std::string_view kEventCameraGroupUpdated = "camera_group_updated";
inline constexpr std::string_view kEventCameraGroupDeleted = "camera_group_deleted";
inline constexpr std::string_view kEventClientUserUpdated = "client_user_updated";
inline constexpr std::string_view kEventClientUserDeleted = "client_user_deleted";
inline constexpr std::string_view kEventUserPrefUpdated = "user_pref_updated";
inline constexpr std::string_view kEventVisionZoneConfigUpdated = "vision_zone_config_updated";
inline constexpr std::string_view kEventVisionZoneConfigDeleted = "vision_zone_config_deleted";
inline constexpr std::string_view kEventDetectionScenarioUpdated = "detection_scenario_updated";
inline constexpr std::string_view kEventDetectionScenarioDeleted = "detection_scenario_deleted";
inline constexpr std::string_view kEventIncidentOpened = "incident_opened";
inline constexpr std::string_view kEventIncidentUpdated = "incident_updated";
// The one type here without a compaction key, so CompactKey returns nothing for it.
inline constexpr std::string_view kEventAuditLogEntry = "audit_log_entry";

// One entry of the replicated event log. (NodeOrigin, Seq) identifies an event
// across the cluster; LocalID is the order in this node's log only.
struct ClusterEvent {
  int64_t LocalID = 0;
  int64_t Seq = 0;
  // Qualified because the member hides the type of the same name.
  models::EventType EventType;
  std::string Payload;  // JSON text of the payload record; Base64 in JSON
  UUID NodeOrigin;
  Time CreatedAt = kZeroTime;

  // Compares LocalID too, so copies of one event in two nodes' logs can differ.
  bool operator==(const ClusterEvent&) const = default;
};

// "camera_added", "camera_updated"
struct CameraPayload {
  models::Camera Camera;
  bool operator==(const CameraPayload&) const = default;
};
// CompactKey decodes this record whole, so a camera_id that is not a UUID leaves the event without
// a key.
struct CameraDeletedPayload {
  UUID CameraID;
  bool operator==(const CameraDeletedPayload&) const = default;
};
struct GroupPayload {
  models::Group Group;
  bool operator==(const GroupPayload&) const = default;
};
struct GroupDeletedPayload {
  UUID GroupID;
  bool operator==(const GroupDeletedPayload&) const = default;
};
struct CameraGroupPayload {
  models::CameraGroup CameraGroup;
  bool operator==(const CameraGroupPayload&) const = default;
};
// The JSON key is "camera_group_id", not the "group_id" of GroupDeletedPayload; the two kinds of
// group also have separate key prefixes, "cgroup" and "group".
struct CameraGroupDeletedPayload {
  UUID CameraGroupID;
  bool operator==(const CameraGroupDeletedPayload&) const = default;
};
// The compaction key comes from the id inside User; the UserID beside it is not read for that,
// even if it differs.
struct ClientUserPayload {
  ClientUser User;  // carries no password hash
  UUID UserID;
  UUID GroupID;
  bool operator==(const ClientUserPayload&) const = default;
};
struct ClientUserDeletedPayload {
  UUID UserID;
  bool operator==(const ClientUserDeletedPayload&) const = default;
};
// Holds no nested record, so CompactKey decodes it whole: an updated_at that does not parse costs
// the event its key even when user_id is good.
struct UserPrefPayload {
  UUID UserID;
  std::string Data;  // the preferences JSON as a text
  Time UpdatedAt = kZeroTime;
  bool operator==(const UserPrefPayload&) const = default;
};
// The config's JSON has no id of its own, so group_id identifies it, here and in the deletion.
struct VisionZoneConfigPayload {
  VisionZoneConfig Config;
  bool operator==(const VisionZoneConfigPayload&) const = default;
};
struct VisionZoneConfigDeletedPayload {
  UUID GroupID;
  bool operator==(const VisionZoneConfigDeletedPayload&) const = default;
};
struct DetectionScenarioPayload {
  DetectionScenario Scenario;
  bool operator==(const DetectionScenarioPayload&) const = default;
};
// The JSON key is plain "id", where the other deletions use a longer one such as "camera_id".
struct DetectionScenarioDeletedPayload {
  UUID ID;
  bool operator==(const DetectionScenarioDeletedPayload&) const = default;
};
// "incident_opened", "incident_updated"
struct IncidentPayload {
  models::Incident Incident;
  bool operator==(const IncidentPayload&) const = default;
};
struct AuditLogPayload {
  AuditEntry Entry;
  bool operator==(const AuditLogPayload&) const = default;
};

void to_json(Json& j, const ClusterEvent& v);
void from_json(const Json& j, ClusterEvent& v);

// A new payload record needs a line here and its definitions in event_log.cpp. The functions must
// sit in the records' own namespace, where argument-dependent lookup finds them.
#define NVR_MODELS_PAYLOAD_JSON(T)   \
  void to_json(Json& j, const T& v); \
  void from_json(const Json& j, T& v);
NVR_MODELS_PAYLOAD_JSON(CameraPayload)
NVR_MODELS_PAYLOAD_JSON(CameraDeletedPayload)
NVR_MODELS_PAYLOAD_JSON(GroupPayload)
NVR_MODELS_PAYLOAD_JSON(GroupDeletedPayload)
NVR_MODELS_PAYLOAD_JSON(CameraGroupPayload)
NVR_MODELS_PAYLOAD_JSON(CameraGroupDeletedPayload)
NVR_MODELS_PAYLOAD_JSON(ClientUserPayload)
NVR_MODELS_PAYLOAD_JSON(ClientUserDeletedPayload)
NVR_MODELS_PAYLOAD_JSON(UserPrefPayload)
NVR_MODELS_PAYLOAD_JSON(VisionZoneConfigPayload)
NVR_MODELS_PAYLOAD_JSON(VisionZoneConfigDeletedPayload)
NVR_MODELS_PAYLOAD_JSON(DetectionScenarioPayload)
NVR_MODELS_PAYLOAD_JSON(DetectionScenarioDeletedPayload)
NVR_MODELS_PAYLOAD_JSON(IncidentPayload)
NVR_MODELS_PAYLOAD_JSON(AuditLogPayload)
#undef NVR_MODELS_PAYLOAD_JSON

}  // namespace nvr::models
