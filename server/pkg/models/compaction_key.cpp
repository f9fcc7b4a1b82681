/*
 * Turns an event into a text key by looking its type up in one table, parsing the payload and
 * letting the row's reader pull out the id. Some readers decode only a nested id, others the whole
 * payload record. A reader reports a bad shape by throwing, which CompactKey turns into no key; a
 * type without a row never has its payload parsed.
 */
#include "server/pkg/models/compaction_key.h"

#include <array>
#include <string_view>

namespace nvr::models {

namespace {

// Reads the id out of a decoded payload; throws when the payload has the wrong
// shape.
using IDReader = UUID (*)(const Json&);

// {"<outer>": {"<field>": id}}: only the id of the nested record is decoded,
// so a nested record that would not decode whole still has a key.
template <const char* Outer, const char* Field>
UUID nestedID(const Json& j) {
  // Starts as the nil id, which is returned when the payload is null or when the record or its id
  // field is absent.
  UUID id;
  if (j.is_null()) return id;
  if (!j.is_object()) throw std::invalid_argument("payload is not an object");
  const Json* inner = models::detail::Find(j, Outer);
  if (!inner) return id;
  if (!inner->is_object()) throw std::invalid_argument("record is not an object");
  // Throws when the id has the wrong shape, for instance the number 5 or the text "cam-1".
  if (const Json* v = models::detail::Find(*inner, Field)) models::from_json(*v, id);
  return id;
}

// The whole payload record, then its id field.
template <class Payload, UUID Payload::*ID>
UUID wholeID(const Json& j) {
  // The whole record must decode: a preferences payload with a good user id but an updated_at of
  // "yesterday" throws and gets no key.
  Payload p;
  models::from_json(j, p);
  return p.*ID;
}

// Named arrays, because a string literal cannot be a template argument.
constexpr char kCamera[] = "camera";
constexpr char kGroup[] = "group";
constexpr char kCameraGroup[] = "camera_group";
constexpr char kUser[] = "user";
constexpr char kConfig[] = "config";
constexpr char kScenario[] = "scenario";
constexpr char kIncident[] = "incident";
constexpr char kID[] = "id";
constexpr char kGroupID[] = "group_id";

struct keyRule {
  std::string_view type;
  std::string_view prefix;
  IDReader id;
};

// Rows about one kind of thing share a prefix, which gives an update and its deletion the same
// key. Keep the size equal to the number of rows: a larger size would leave rows with an empty
// type and a null reader.
constexpr std::array<keyRule, 16> kKeyRules{{
    {models::kEventCameraAdded, "camera", nestedID<kCamera, kID>},
    {models::kEventCameraUpdated, "camera", nestedID<kCamera, kID>},
    {models::kEventCameraDeleted, "camera",
     wholeID<models::CameraDeletedPayload, &models::CameraDeletedPayload::CameraID>},
    {models::kEventGroupUpdated, "group", nestedID<kGroup, kID>},
    {models::kEventGroupDeleted, "group",
     wholeID<models::GroupDeletedPayload, &models::GroupDeletedPayload::GroupID>},
    {models::kEventCameraGroupUpdated, "cgroup", nestedID<kCameraGroup, kID>},
    {models::kEventCameraGroupDeleted, "cgroup",
     wholeID<models::CameraGroupDeletedPayload, &models::CameraGroupDeletedPayload::CameraGroupID>},
    {models::kEventClientUserUpdated, "cuser", nestedID<kUser, kID>},
    {models::kEventClientUserDeleted, "cuser",
     wholeID<models::ClientUserDeletedPayload, &models::ClientUserDeletedPayload::UserID>},
    {models::kEventUserPrefUpdated, "upref",
     wholeID<models::UserPrefPayload, &models::UserPrefPayload::UserID>},
    {models::kEventVisionZoneConfigUpdated, "vzone", nestedID<kConfig, kGroupID>},
    {models::kEventVisionZoneConfigDeleted, "vzone",
     wholeID<models::VisionZoneConfigDeletedPayload,
             &models::VisionZoneConfigDeletedPayload::GroupID>},
    {models::kEventDetectionScenarioUpdated, "dscenario", nestedID<kScenario, kID>},
    {models::kEventDetectionScenarioDeleted, "dscenario",
     wholeID<models::DetectionScenarioDeletedPayload,
             &models::DetectionScenarioDeletedPayload::ID>},
    {models::kEventIncidentOpened, "incident", nestedID<kIncident, kID>},
    {models::kEventIncidentUpdated, "incident", nestedID<kIncident, kID>},
}};

}  // namespace

std::optional<std::string> CompactKey(const models::ClusterEvent& ev) {
  for (const keyRule& rule : kKeyRules) {
    if (rule.type != ev.EventType) continue;
    // With exceptions off, bad JSON comes back as a discarded value.
    Json j = Json::parse(ev.Payload, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::nullopt;
    try {
      return std::string(rule.prefix) + "/" + rule.id(j).String();
    } catch (const std::exception&) {
      // A payload of the wrong shape has no key; the event is then kept.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> KeyedEventTypes() {
  std::vector<std::string_view> types;
  for (const keyRule& rule : kKeyRules) types.push_back(rule.type);
  return types;
}

}  // namespace nvr::models
