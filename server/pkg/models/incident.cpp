/*
 * Holds the rules for incident status, severity and scenario schedules, and the JSON conversions
 * of the incident and vision records. A scenario's schedule is a table of weekday rows and hour
 * columns, looked up with the weekday and hour that WeekHourAt works out, so it agrees with camera
 * group schedules on the day and hour of a moment. Each JSON pair must use the same key names in
 * both directions.
 */
#include "server/pkg/models/incident.h"

#include "server/pkg/models/camera_group.h"

namespace nvr::models {

// An exact match against two statuses; other text, an unknown status included, counts as not
// terminal.
bool IsTerminal(std::string_view status) {
  return status == kIncidentResolved || status == kIncidentFalsePositive;
}

IncidentLevel LevelForSeverity(int severity) {
  // 3 and below is info, 4 to 6 warning, 7 and above critical. There is no range check, so -5 is
  // info and 12 critical.
  if (severity >= 7) return IncidentLevel(kIncidentLevelCritical);
  if (severity < 4) return IncidentLevel(kIncidentLevelInfo);
  return IncidentLevel(kIncidentLevelWarning);
}

// Inactive needs an explicit false in the table: whatever the table does not cover is active.
// Schedule::IsActive differs, as a custom schedule that lacks the day is inactive there.
bool DetectionScenario::ActiveAt(Time t, int32_t offsetSeconds) const {
  // Absent and empty schedules both mean no restriction.
  if (!Schedule || Schedule->empty()) return true;
  WeekHour wh = WeekHourAt(t, offsetSeconds);
  // Weekdays run from 0 for Sunday to 6, so a table of five rows leaves Friday and Saturday
  // active.
  if (wh.weekday >= static_cast<int>(Schedule->size())) return true;
  const std::vector<bool>& row = (*Schedule)[wh.weekday];
  // The same for a short row: 20 columns cover hours 0 to 19, and hours 20 to 23 are active.
  if (wh.hour >= static_cast<int>(row.size())) return true;
  // Tuesday 14:30 in the given zone reads row 2, column 14; the minutes play no part.
  return row[wh.hour];
}

// The offset is the one in force at t, not now, so a moment on the other side of a clock change is
// judged by its own local hour.
bool DetectionScenario::ActiveAt(Time t) const { return ActiveAt(t, LocalOffsetSeconds(t)); }

void to_json(Json& j, const Incident& v) {
  detail::Writer{j}("id", v.ID)("source", v.Source)("type", v.Type)("severity", v.Severity)(
      "level", v.Level)("title", v.Title)("description", v.Description)
      .OmitEmpty("camera_id", v.CameraID)
      .OmitEmpty("camera_ids", v.CameraIDs)
      .OmitEmpty("zone", v.Zone)("status", v.Status)
      .OmitEmpty("acked_by", v.AckedBy)
      .OmitEmpty("acked_at", v.AckedAt)
      .OmitEmpty("resolved_by", v.ResolvedBy)
      .OmitEmpty("resolved_at", v.ResolvedAt)
      .OmitEmpty("resolution", v.Resolution)("event_time", v.EventTime)
      .OmitEmpty("media", v.Media)
      .OmitEmpty("ref_type", v.RefType)
      .OmitEmpty("ref_id", v.RefID)("origin_node", v.OriginNode)("created_at", v.CreatedAt)(
          "updated_at", v.UpdatedAt);
}

// Reads in one chain the keys that to_json writes plainly and those it passes to OmitEmpty.
void from_json(const Json& j, Incident& v) {
  detail::Reader{j}("id", v.ID)("source", v.Source)("type", v.Type)("severity", v.Severity)(
      "level", v.Level)("title", v.Title)("description", v.Description)("camera_id", v.CameraID)(
      "camera_ids", v.CameraIDs)("zone", v.Zone)("status", v.Status)("acked_by", v.AckedBy)(
      "acked_at", v.AckedAt)("resolved_by", v.ResolvedBy)("resolved_at", v.ResolvedAt)(
      "resolution", v.Resolution)("event_time", v.EventTime)("media", v.Media)(
      "ref_type", v.RefType)("ref_id", v.RefID)("origin_node", v.OriginNode)(
      "created_at", v.CreatedAt)("updated_at", v.UpdatedAt);
}

void to_json(Json& j, const DetectionScenario& v) {
  detail::Writer{j}("id", v.ID)("name", v.Name)("primitive_key", v.PrimitiveKey)("mode", v.Mode)(
      "severity", v.Severity)("schedule", v.Schedule)("camera_ids", v.CameraIDs)(
      "enabled", v.Enabled)("created_at", v.CreatedAt)("updated_at", v.UpdatedAt);
}

void from_json(const Json& j, DetectionScenario& v) {
  detail::Reader{j}("id", v.ID)("name", v.Name)("primitive_key", v.PrimitiveKey)("mode", v.Mode)(
      "severity", v.Severity)("schedule", v.Schedule)("camera_ids", v.CameraIDs)(
      "enabled", v.Enabled)("created_at", v.CreatedAt)("updated_at", v.UpdatedAt);
}

void to_json(Json& j, const VisionZoneConfig& v) {
  detail::Writer{j}("group_id", v.GroupID)("enabled", v.Enabled)("instruction", v.Instruction)(
      "fps", v.FPS)("frames", v.Frames)("max_edge", v.MaxEdge)("interval_sec", v.IntervalSec)(
      "severity_threshold", v.SeverityThreshold)("updated_at", v.UpdatedAt);
}

void from_json(const Json& j, VisionZoneConfig& v) {
  detail::Reader{j}("group_id", v.GroupID)("enabled", v.Enabled)("instruction", v.Instruction)(
      "fps", v.FPS)("frames", v.Frames)("max_edge", v.MaxEdge)("interval_sec", v.IntervalSec)(
      "severity_threshold", v.SeverityThreshold)("updated_at", v.UpdatedAt);
}

void to_json(Json& j, const VisionEvent& v) {
  detail::Writer{j}("id", v.ID)("job_id", v.JobID)("camera_ids", v.CameraIDs)(
      "anchor_camera_id", v.AnchorCameraID)("severity", v.Severity)("danger", v.Danger)(
      "category", v.Category)("reason", v.Reason)("verdict", v.Verdict)("node_id", v.NodeID)(
      "created_at", v.CreatedAt);
}

void from_json(const Json& j, VisionEvent& v) {
  detail::Reader{j}("id", v.ID)("job_id", v.JobID)("camera_ids", v.CameraIDs)(
      "anchor_camera_id", v.AnchorCameraID)("severity", v.Severity)("danger", v.Danger)(
      "category", v.Category)("reason", v.Reason)("verdict", v.Verdict)("node_id", v.NodeID)(
      "created_at", v.CreatedAt);
}

void to_json(Json& j, const VisionPrimitive& v) {
  detail::Writer{j}("key", v.Key)("label", v.Label)("description", v.Description)(
      "default_severity", v.DefaultSeverity)("icon", v.Icon)("absence_hint", v.AbsenceHint)(
      "supports_absence", v.SupportsAbsence);
}

void from_json(const Json& j, VisionPrimitive& v) {
  detail::Reader{j}("key", v.Key)("label", v.Label)("description", v.Description)(
      "default_severity", v.DefaultSeverity)("icon", v.Icon)("absence_hint", v.AbsenceHint)(
      "supports_absence", v.SupportsAbsence);
}

}  // namespace nvr::models
