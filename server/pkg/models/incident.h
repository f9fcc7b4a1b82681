#pragma once

// Incidents and the records of the video-analytics feature.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/models/json.h"
#include "server/pkg/models/uuid.h"
#include "server/platform/core/time.h"

namespace nvr::models {

using IncidentSource = std::string;
inline constexpr std::string_view kIncidentSourceVision = "vision";
inline constexpr std::string_view kIncidentSourceCamera = "camera";
inline constexpr std::string_view kIncidentSourceManual = "manual";

using IncidentLevel = std::string;
inline constexpr std::string_view kIncidentLevelCritical = "critical";
inline constexpr std::string_view kIncidentLevelWarning = "warning";
inline constexpr std::string_view kIncidentLevelInfo = "info";

using IncidentStatus = std::string;
inline constexpr std::string_view kIncidentOpen = "open";
inline constexpr std::string_view kIncidentAcked = "acked";
inline constexpr std::string_view kIncidentResolved = "resolved";
inline constexpr std::string_view kIncidentFalsePositive = "false_positive";

// True for "resolved" and "false_positive".
bool IsTerminal(std::string_view status);

// 7 and above "critical", below 4 "info", otherwise "warning".
IncidentLevel LevelForSeverity(int severity);

struct Incident {
  UUID ID;
  IncidentSource Source;
  std::string Type;  // kind within the source ("camera_offline", "manual", ...)
  int Severity = 0;
  IncidentLevel Level;
  std::string Title;
  std::string Description;
  std::optional<UUID> CameraID;  // anchor camera
  std::vector<UUID> CameraIDs;
  std::string Zone;
  IncidentStatus Status;
  std::optional<UUID> AckedBy;
  std::optional<Time> AckedAt;
  std::optional<UUID> ResolvedBy;
  std::optional<Time> ResolvedAt;
  std::string Resolution;
  Time EventTime = kZeroTime;
  RawJSON Media;
  std::string DedupKey;  // folds repeats of one condition into one open incident; not in JSON
  std::string RefType;
  std::string RefID;
  UUID OriginNode;
  Time CreatedAt = kZeroTime;
  Time UpdatedAt = kZeroTime;

  bool operator==(const Incident&) const = default;
};

struct DetectionScenario {
  UUID ID;
  std::string Name;
  std::string PrimitiveKey;  // key of a VisionPrimitive
  std::string Mode;          // "present" or "absent"
  int Severity = 0;
  // 7 rows (Sunday first) of 24 hours; absent or empty = always.
  std::optional<std::vector<std::vector<bool>>> Schedule;
  std::optional<std::vector<UUID>> CameraIDs;
  bool Enabled = false;
  Time CreatedAt = kZeroTime;
  Time UpdatedAt = kZeroTime;

  // Whether the week grid is on at t, in the zone of the given offset.
  bool ActiveAt(Time t, int32_t offsetSeconds) const;
  // The same, in the process's local zone.
  bool ActiveAt(Time t) const;

  bool operator==(const DetectionScenario&) const = default;
};

// Analysis settings of one camera group.
struct VisionZoneConfig {
  UUID GroupID;
  bool Enabled = false;
  std::string Instruction;
  int FPS = 0;
  int Frames = 0;
  int MaxEdge = 0;
  int IntervalSec = 0;
  int SeverityThreshold = 0;
  Time UpdatedAt = kZeroTime;

  bool operator==(const VisionZoneConfig&) const = default;
};

// A node-local analysis result.
struct VisionEvent {
  int64_t ID = 0;
  std::string JobID;
  std::optional<std::vector<UUID>> CameraIDs;
  UUID AnchorCameraID;
  int Severity = 0;
  bool Danger = false;
  std::string Category;
  std::string Reason;
  RawJSON Verdict;  // null in JSON when absent
  UUID NodeID;
  Time CreatedAt = kZeroTime;

  bool operator==(const VisionEvent&) const = default;
};

// A detectable primitive offered by the analyzer.
struct VisionPrimitive {
  std::string Key;
  std::string Label;
  std::string Description;
  int DefaultSeverity = 0;
  std::string Icon;
  std::string AbsenceHint;
  bool SupportsAbsence = false;

  bool operator==(const VisionPrimitive&) const = default;
};

void to_json(Json& j, const Incident& v);
void from_json(const Json& j, Incident& v);
void to_json(Json& j, const DetectionScenario& v);
void from_json(const Json& j, DetectionScenario& v);
void to_json(Json& j, const VisionZoneConfig& v);
void from_json(const Json& j, VisionZoneConfig& v);
void to_json(Json& j, const VisionEvent& v);
void from_json(const Json& j, VisionEvent& v);
void to_json(Json& j, const VisionPrimitive& v);
void from_json(const Json& j, VisionPrimitive& v);

}  // namespace nvr::models
