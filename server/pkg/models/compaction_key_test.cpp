/*
 * Checks CompactKey against a table of event types and payloads, each with the exact key expected
 * or nothing. The cases cover the keyed types with a well-formed id, payloads that name no id, and
 * types or payloads that must yield no key.
 */
#include "server/pkg/models/compaction_key.h"

#include <gtest/gtest.h>

namespace nvr::models {
namespace {

// The id that the well-formed payloads spell out, in lower case as keys print it.
constexpr std::string_view kID = "0b6f3f0e-8a1c-4c55-9d7e-3f2a1b0c9d8e";
// The id expected in the key when the payload is valid but names none.
constexpr std::string_view kNil = "00000000-0000-0000-0000-000000000000";

TEST(CompactKey, EveryTypeAndPayloadShape) {
  struct Case {
    std::string_view name, type, payload;
    // nullopt where the event must get no key.
    std::optional<std::string> key;
  };
  const std::string id(kID);
  // Several payloads carry a telling detail: an upper-case id must come out in lower case, a
  // camera name of 7 and a user_id of "x" must not disturb the nested id, while a bad updated_at
  // must cost the preferences event its key. An empty object and null both give the nil id, but
  // "[1]" gives no key. "camera_renamed" has a good camera record and still gets none, as its type
  // has no row.
  const std::vector<Case> cases{
      {"camera added", "camera_added",
       R"({"camera":{"id":"0B6F3F0E-8A1C-4C55-9D7E-3F2A1B0C9D8E"}})", "camera/" + id},
      {"camera updated", "camera_updated",
       R"({"camera":{"id":"0b6f3f0e-8a1c-4c55-9d7e-3f2a1b0c9d8e","name":7}})", "camera/" + id},
      {"camera deleted", "camera_deleted",
       R"({"camera_id":"0b6f3f0e-8a1c-4c55-9d7e-3f2a1b0c9d8e"})", "camera/" + id},
      {"group updated", "group_updated",
       R"({"group":{"id":"0b6f3f0e-8a1c-4c55-9d7e-3f2a1b0c9d8e"}})", "group/" + id},
      {"group deleted", "group_deleted", R"({"group_id":"0b6f3f0e-8a1c-4c55-9d7e-3f2a1b0c9d8e"})",
       "group/" + id},
      {"camera group updated", "camera_group_updated",
       R"({"camera_group":{"id":"0b6f3f0e-8a1c-4c55-9d7e-3f2a1b0c9d8e"}})", "cgroup/" + id},
      {"camera group deleted", "camera_group_deleted",
       R"({"camera_group_id":"0b6f3f0e-8a1c-4c55-9d7e-3f2a1b0c9d8e"})", "cgroup/" + id},
      {"client user updated", "client_user_updated",
       R"({"user":{"id":"0b6f3f0e-8a1c-4c55-9d7e-3f2a1b0c9d8e"},"user_id":"x"})", "cuser/" + id},
      {"client user deleted", "client_user_deleted",
       R"({"user_id":"0b6f3f0e-8a1c-4c55-9d7e-3f2a1b0c9d8e"})", "cuser/" + id},
      {"preferences", "user_pref_updated",
       R"({"user_id":"0b6f3f0e-8a1c-4c55-9d7e-3f2a1b0c9d8e","data":"{}","updated_at":"2025-01-01T00:00:00Z"})",
       "upref/" + id},
      {"preferences with a bad time", "user_pref_updated",
       R"({"user_id":"0b6f3f0e-8a1c-4c55-9d7e-3f2a1b0c9d8e","updated_at":"yesterday"})",
       std::nullopt},
      {"vision zone updated", "vision_zone_config_updated",
       R"({"config":{"group_id":"0b6f3f0e-8a1c-4c55-9d7e-3f2a1b0c9d8e"}})", "vzone/" + id},
      {"vision zone deleted", "vision_zone_config_deleted",
       R"({"group_id":"0b6f3f0e-8a1c-4c55-9d7e-3f2a1b0c9d8e"})", "vzone/" + id},
      {"scenario updated", "detection_scenario_updated",
       R"({"scenario":{"id":"0b6f3f0e-8a1c-4c55-9d7e-3f2a1b0c9d8e"}})", "dscenario/" + id},
      {"scenario deleted", "detection_scenario_deleted",
       R"({"id":"0b6f3f0e-8a1c-4c55-9d7e-3f2a1b0c9d8e"})", "dscenario/" + id},
      {"incident opened", "incident_opened",
       R"({"incident":{"id":"0b6f3f0e-8a1c-4c55-9d7e-3f2a1b0c9d8e"}})", "incident/" + id},
      {"incident updated", "incident_updated",
       R"({"incident":{"id":"0b6f3f0e-8a1c-4c55-9d7e-3f2a1b0c9d8e"}})", "incident/" + id},
      {"no camera in the payload", "camera_updated", R"({})", "camera/" + std::string(kNil)},
      {"null payload", "camera_deleted", "null", "camera/" + std::string(kNil)},
      {"audit entry", "audit_log_entry", R"({"entry":{}})", std::nullopt},
      {"unknown type", "camera_renamed",
       R"({"camera":{"id":"0b6f3f0e-8a1c-4c55-9d7e-3f2a1b0c9d8e"}})", std::nullopt},
      {"not JSON", "camera_updated", "{", std::nullopt},
      {"payload not an object", "camera_updated", "[1]", std::nullopt},
      {"record not an object", "camera_updated", R"({"camera":"x"})", std::nullopt},
      {"id not a UUID", "camera_deleted", R"({"camera_id":"cam-1"})", std::nullopt},
      {"id not a text", "incident_opened", R"({"incident":{"id":5}})", std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since all share one EXPECT_EQ.
    SCOPED_TRACE(c.name);
    // Only the type and payload are set, as the key must not depend on the other fields.
    models::ClusterEvent ev{.EventType = std::string(c.type), .Payload = std::string(c.payload)};
    EXPECT_EQ(CompactKey(ev), c.key);
  }
}

}  // namespace
}  // namespace nvr::models
