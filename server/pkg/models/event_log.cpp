/*
 * Converts the event log entry and its payload records to and from JSON. An event's payload is
 * held as JSON text and travels as a Base64 string, so converting an event never looks inside it;
 * the payload records are converted separately.
 */
#include "server/pkg/models/event_log.h"

#include "server/platform/core/ids.h"

namespace nvr::models {

void to_json(Json& j, const ClusterEvent& v) {
  detail::Writer{j}("local_id", v.LocalID)("seq", v.Seq)("event_type", v.EventType)(
      "payload", Base64Encode(v.Payload))("node_origin", v.NodeOrigin)("created_at", v.CreatedAt);
}

void from_json(const Json& j, ClusterEvent& v) {
  // Read into a temporary, as the text must be decoded before it fits v.Payload; when it stays
  // unset, v.Payload keeps what it held.
  std::optional<std::string> payload;
  detail::Reader{j}("local_id", v.LocalID)("seq", v.Seq)("event_type", v.EventType)(
      "payload", payload)("node_origin", v.NodeOrigin)("created_at", v.CreatedAt);
  if (payload) {
    std::optional<std::string> bytes = Base64Decode(*payload);
    // Other fields of v may already be overwritten, so a caller that catches the error must not
    // rely on v.
    if (!bytes) detail::ThrowInvalid(j, "payload is not standard Base64");
    v.Payload = std::move(*bytes);
  }
}

// Payloads with one field: {"key": value}.
#define NVR_ONE_FIELD_JSON(T, key, field)                                \
  void to_json(Json& j, const T& v) { detail::Writer{j}(key, v.field); } \
  void from_json(const Json& j, T& v) { detail::Reader{j}(key, v.field); }
// For a nested record the key must equal the one CompactKey looks up: with "camera" changed here
// alone, new camera events would get the nil id.
NVR_ONE_FIELD_JSON(CameraPayload, "camera", Camera)
NVR_ONE_FIELD_JSON(CameraDeletedPayload, "camera_id", CameraID)
NVR_ONE_FIELD_JSON(GroupPayload, "group", Group)
NVR_ONE_FIELD_JSON(GroupDeletedPayload, "group_id", GroupID)
NVR_ONE_FIELD_JSON(CameraGroupPayload, "camera_group", CameraGroup)
NVR_ONE_FIELD_JSON(CameraGroupDeletedPayload, "camera_group_id", CameraGroupID)
NVR_ONE_FIELD_JSON(ClientUserDeletedPayload, "user_id", UserID)
NVR_ONE_FIELD_JSON(VisionZoneConfigPayload, "config", Config)
NVR_ONE_FIELD_JSON(VisionZoneConfigDeletedPayload, "group_id", GroupID)
NVR_ONE_FIELD_JSON(DetectionScenarioPayload, "scenario", Scenario)
NVR_ONE_FIELD_JSON(DetectionScenarioDeletedPayload, "id", ID)
NVR_ONE_FIELD_JSON(IncidentPayload, "incident", Incident)
NVR_ONE_FIELD_JSON(AuditLogPayload, "entry", Entry)
#undef NVR_ONE_FIELD_JSON

void to_json(Json& j, const ClientUserPayload& v) {
  detail::Writer{j}("user", v.User)("user_id", v.UserID)("group_id", v.GroupID);
}

void from_json(const Json& j, ClientUserPayload& v) {
  detail::Reader{j}("user", v.User)("user_id", v.UserID)("group_id", v.GroupID);
}

void to_json(Json& j, const UserPrefPayload& v) {
  detail::Writer{j}("user_id", v.UserID)("data", v.Data)("updated_at", v.UpdatedAt);
}

void from_json(const Json& j, UserPrefPayload& v) {
  detail::Reader{j}("user_id", v.UserID)("data", v.Data)("updated_at", v.UpdatedAt);
}

}  // namespace nvr::models
